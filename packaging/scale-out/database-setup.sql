-- The shared database, made once by the database's administrator:
--   psql -h db.mirror.internal -U postgres -f database-setup.sql
-- The service's role may read and raise counts, nothing else: it cannot drop,
-- empty or lower the table, and it need not create it (the service only
-- creates the table when it is missing and the role is allowed to).
CREATE ROLE imgserve LOGIN;
\password imgserve
CREATE DATABASE imgserve ENCODING 'UTF8' TEMPLATE template0;
\connect imgserve
CREATE TABLE downloads (
    path TEXT PRIMARY KEY,
    count BIGINT NOT NULL DEFAULT 0
);
GRANT SELECT, INSERT, UPDATE ON downloads TO imgserve;
