/*
 * Picks the storage back-end from the data source string and routes count reads and increments to
 * it. openStore hands both kinds back as a Backend pointer, so later calls don't depend on which
 * was chosen. initDB builds the back-end, creates its table and then stores it in the shared
 * handle; the overloads without a Backend argument use that handle and return an error while it is
 * empty.
 */
#include "store/store.h"

#include "shell/log.h"
#include "shell/options.h"
#include "store/backend.h"
#include "store/database.h"
#include "store/postgres.h"
#include "store/postgres_uri.h"
#include "store/sqlite_handle.h"

namespace store {

std::shared_ptr<Backend> db;

// The layout inside the parentheses is kept in the file's schema as written.
const std::string_view createTableSQL =
    "\n"
    "\tCREATE TABLE IF NOT EXISTS downloads (\n"
    "\t\tpath TEXT PRIMARY KEY,\n"
    "\t\tcount INTEGER NOT NULL DEFAULT 0\n"
    "\t);";

// One statement: the read and the write of the count cannot be separated by
// another increment. It runs inside the write transaction of a group commit.
const std::string_view upsertSQL =
    "\n"
    "\t\tINSERT INTO downloads (path, count) VALUES (?, 1)\n"
    "\t\tON CONFLICT(path) DO UPDATE SET count = count + 1;";

const std::string_view lookupSQL = "SELECT count FROM downloads WHERE path = ?";

namespace {

const Error kNotOpen{"the download-count database is not open"};

}  // namespace

std::expected<std::shared_ptr<Database>, Error> openDatabase(std::string_view dataSource) {
  // A result of 0 means SQLite was compiled without its mutexes, so even separate connections
  // could not be used from several threads.
  if (sqlite3_threadsafe() == 0) return std::unexpected(Error{"the SQLite library is not built thread-safe"});
  // SQLite takes file names as C strings, which end at the first NUL: "a.db", NUL, "x" would name
  // a.db.
  if (dataSource.find('\0') != std::string_view::npos)
    return std::unexpected(Error{"the data source holds a NUL byte"});
  return std::make_shared<Database>(connectionFileName(dataSource));
}

std::expected<void, Error> exec(Database& database, std::string_view sql) {
  // The lease stays in scope until execAll has returned, so the connection is held for the whole
  // run.
  auto lease = database.acquire();
  if (!lease) return std::unexpected(lease.error());
  return execAll(lease->connection(), sql);
}

std::expected<std::shared_ptr<Backend>, Error> openStore(std::string_view dataSource) {
  if (isPostgresURI(dataSource)) {
    auto server = openPostgres(dataSource);
    if (!server) return std::unexpected(server.error());
    return std::shared_ptr<Backend>(std::move(*server));
  }
  auto database = openDatabase(dataSource);
  if (!database) return std::unexpected(database.error());
  return std::shared_ptr<Backend>(std::move(*database));
}

std::string displayedDataSource(std::string_view dataSource) { return withoutPassword(dataSource); }

std::expected<std::int64_t, Error> lookupDownloadCount(Backend& backend, std::string_view path) {
  return backend.lookup(path);
}

std::expected<void, Error> incrementDownloadCount(Backend& backend, std::string_view path) {
  return backend.increment(path);
}

std::expected<std::int64_t, Error> lookupDownloadCount(std::string_view path) {
  // The local copy keeps the back-end alive for the whole call. Copying is not synchronised with
  // the assignment in initDB, so initDB must finish before other threads call this.
  std::shared_ptr<Backend> database = db;
  if (!database) return std::unexpected(kNotOpen);
  return lookupDownloadCount(*database, path);
}

std::expected<void, Error> incrementDownloadCount(std::string_view path) {
  std::shared_ptr<Backend> database = db;
  if (!database) return std::unexpected(kNotOpen);
  return incrementDownloadCount(*database, path);
}

void initDB() {
  auto database = openStore(shell::dbFile);
  // The lines below dereference the result, so fatalf must not return.
  if (!database) shell::fatalf("DB 연결 실패: %v", {database.error().message});
  if (auto created = (*database)->createTable(); !created)
    shell::fatalf("테이블 생성 실패: %v", {created.error().message});
  // Assigned only after createTable succeeded, so callers going through db don't meet a back-end
  // whose table was never created.
  db = std::move(*database);
  shell::logf("데이터베이스 '%s'에 성공적으로 연결되었습니다.", {displayedDataSource(shell::dbFile)});
}

}  // namespace store
