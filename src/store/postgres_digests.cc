// The digests table in PostgreSQL, beside the counts: the same columns as in
// the SQLite file, with BIGINT for its integers and BYTEA for the pieces.
#include <endian.h>

#include <cstring>

#include "store/digests.h"
#include "store/postgres.h"
#include "store/server_text.h"

namespace store {

const std::string_view postgresCreateDigestsTableSQL =
    "\n"
    "\tCREATE TABLE IF NOT EXISTS digests (\n"
    "\t\tpath TEXT PRIMARY KEY,\n"
    "\t\tsize BIGINT NOT NULL,\n"
    "\t\tmtime BIGINT NOT NULL,\n"
    "\t\tsha256 TEXT NOT NULL,\n"
    "\t\tpieces BYTEA NOT NULL,\n"
    "\t\textract_size BIGINT,\n"
    "\t\textract_sha256 TEXT\n"
    "\t);";

const std::string_view postgresSaveDigestSQL =
    "INSERT INTO digests (path, size, mtime, sha256, pieces, extract_size, extract_sha256)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7)"
    " ON CONFLICT (path) DO UPDATE SET size = EXCLUDED.size, mtime = EXCLUDED.mtime,"
    " sha256 = EXCLUDED.sha256, pieces = EXCLUDED.pieces, extract_size = EXCLUDED.extract_size,"
    " extract_sha256 = EXCLUDED.extract_sha256";

const std::string_view postgresLoadDigestsSQL =
    "SELECT path, size, mtime, sha256, pieces, extract_size, extract_sha256 FROM digests";

namespace {

struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// A column of a binary-format result: its bytes as they are.
std::string bytesOf(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
}

// A BIGINT column of a binary-format result: eight bytes, most significant first.
std::int64_t bigintOf(const PGresult* result, int row, int column) {
  std::uint64_t raw = 0;
  if (PQgetlength(result, row, column) == sizeof raw) std::memcpy(&raw, PQgetvalue(result, row, column), sizeof raw);
  return static_cast<std::int64_t>(be64toh(raw));
}

}  // namespace

std::expected<void, Error> PostgresStore::createDigestsTable() {
  return withConnection([](PGconn* connection) {
    return createIfMissing(connection, "digests", postgresCreateDigestsTableSQL);
  });
}

std::expected<std::vector<DigestRow>, Error> PostgresStore::loadDigests() {
  std::vector<DigestRow> rows;
  auto loaded = withConnection([&](PGconn* connection) -> std::expected<void, Error> {
    const std::string sql(postgresLoadDigestsSQL);
    // Binary results: the pieces come back as the bytes they are.
    Result result(PQexecParams(connection, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK)
      return std::unexpected(serverError(result.get(), connection));
    const PGresult* r = result.get();
    for (int row = 0; row < PQntuples(r); ++row) {
      DigestRow digest;
      digest.path = bytesOf(r, row, 0);
      digest.size = bigintOf(r, row, 1);
      digest.modTime = bigintOf(r, row, 2);
      digest.sha256 = bytesOf(r, row, 3);
      digest.pieces = bytesOf(r, row, 4);
      if (!PQgetisnull(r, row, 5)) digest.extractSize = bigintOf(r, row, 5);
      if (!PQgetisnull(r, row, 6)) digest.extractSha256 = bytesOf(r, row, 6);
      rows.push_back(std::move(digest));
    }
    return {};
  });
  if (!loaded) return std::unexpected(loaded.error());
  return rows;
}

std::expected<void, Error> PostgresStore::saveDigest(const DigestRow& row) {
  if (auto valid = checkServerText(row.path); !valid) return valid;
  return withConnection([&](PGconn* connection) -> std::expected<void, Error> {
    const std::string size = std::to_string(row.size);
    const std::string modTime = std::to_string(row.modTime);
    const std::string extractSize = row.extractSize ? std::to_string(*row.extractSize) : std::string();
    const char* values[7] = {row.path.c_str(),   size.c_str(),
                             modTime.c_str(),    row.sha256.c_str(),
                             row.pieces.data(),  row.extractSize ? extractSize.c_str() : nullptr,
                             row.extractSize ? row.extractSha256.c_str() : nullptr};
    const int lengths[7] = {0, 0, 0, 0, static_cast<int>(row.pieces.size()), 0, 0};
    // Text for all but the pieces, which go as raw bytes.
    const int formats[7] = {0, 0, 0, 0, 1, 0, 0};
    const std::string sql(postgresSaveDigestSQL);
    Result result(PQexecParams(connection, sql.c_str(), 7, nullptr, values, lengths, formats, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK)
      return std::unexpected(serverError(result.get(), connection));
    return {};
  });
}

}  // namespace store
