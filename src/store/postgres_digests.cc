// The digests table in PostgreSQL, beside the counts: the same columns as in
// the SQLite file, with BIGINT for its integers and BYTEA for the pieces.
#include <endian.h>

#include <cstring>
#include <optional>

#include "store/digests.h"
#include "store/postgres.h"
#include "store/server_text.h"

namespace store {

// The extract columns alone may be null, and rowOf turns a null there into an unset field.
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

// A second save of a path overwrites every other column, nulls included, so an extract stored
// earlier does not survive a save without one.
const std::string_view postgresSaveDigestSQL =
    "INSERT INTO digests (path, size, mtime, sha256, pieces, extract_size, extract_sha256)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7)"
    " ON CONFLICT (path) DO UPDATE SET size = EXCLUDED.size, mtime = EXCLUDED.mtime,"
    " sha256 = EXCLUDED.sha256, pieces = EXCLUDED.pieces, extract_size = EXCLUDED.extract_size,"
    " extract_sha256 = EXCLUDED.extract_sha256";

// rowOf reads these columns by position, 0 to 6, so the order here and in the query for one path
// must stay the same.
const std::string_view postgresLoadDigestsSQL =
    "SELECT path, size, mtime, sha256, pieces, extract_size, extract_sha256 FROM digests";

// Fetches the length of the pieces instead of their bytes. octet_length yields a four-byte integer
// and the cast widens it to the eight bytes that bigintOf expects; without the cast the length
// check there would fail and every length would read as 0.
const std::string_view postgresSummarizeDigestsSQL =
    "SELECT path, size, mtime, sha256, octet_length(pieces)::bigint, extract_size, extract_sha256 FROM digests";

const std::string_view postgresLoadDigestSQL =
    "SELECT path, size, mtime, sha256, pieces, extract_size, extract_sha256 FROM digests WHERE path = $1";

namespace {

struct ClearResult {
  void operator()(PGresult* result) const { pq().PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// A column of a binary-format result: its bytes as they are.
std::string bytesOf(const PGresult* result, int row, int column) {
  // The length is passed along because the pieces may contain zero bytes, where a plain C string
  // would end.
  return std::string(pq().PQgetvalue(result, row, column), static_cast<std::size_t>(pq().PQgetlength(result, row, column)));
}

// A BIGINT column of a binary-format result: eight bytes, most significant first.
std::int64_t bigintOf(const PGresult* result, int row, int column) {
  std::uint64_t raw = 0;
  // Any length other than eight leaves `raw` at 0, so a null or a narrower integer reads as 0. The
  // copy avoids reading through a pointer that may not be aligned for 64 bits.
  if (pq().PQgetlength(result, row, column) == sizeof raw) std::memcpy(&raw, pq().PQgetvalue(result, row, column), sizeof raw);
  // The bytes 00 00 00 00 00 00 01 02 give 258 on any host, and the cast restores the sign of
  // negative values.
  return static_cast<std::int64_t>(be64toh(raw));
}

// A column of a binary-format result, as a view into the result.
std::string_view viewOf(const PGresult* result, int row, int column) {
  // Nothing is copied, so the view is valid only until PQclear frees the result.
  return std::string_view(pq().PQgetvalue(result, row, column), static_cast<std::size_t>(pq().PQgetlength(result, row, column)));
}

DigestRow rowOf(const PGresult* r, int row) {
  DigestRow digest;
  digest.path = bytesOf(r, row, 0);
  digest.size = bigintOf(r, row, 1);
  digest.modTime = bigintOf(r, row, 2);
  digest.sha256 = bytesOf(r, row, 3);
  digest.pieces = bytesOf(r, row, 4);
  // Nulls are asked for explicitly, since the readers would turn them into 0 or an empty string,
  // which look like stored values.
  if (!pq().PQgetisnull(r, row, 5)) digest.extractSize = bigintOf(r, row, 5);
  if (!pq().PQgetisnull(r, row, 6)) digest.extractSha256 = bytesOf(r, row, 6);
  return digest;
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
    Result result(pq().PQexecParams(connection, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
    if (!result || pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK)
      return std::unexpected(serverError(result.get(), connection));
    const PGresult* r = result.get();
    // rowOf copies each column out, so the rows outlive the result, which is cleared when the
    // lambda returns.
    for (int row = 0; row < pq().PQntuples(r); ++row) rows.push_back(rowOf(r, row));
    return {};
  });
  if (!loaded) return std::unexpected(loaded.error());
  return rows;
}

std::expected<void, Error> PostgresStore::forEachDigest(const DigestVisitor& visit) {
  return withConnection([&](PGconn* connection) -> std::expected<void, Error> {
    const std::string sql(postgresSummarizeDigestsSQL);
    // A return of 1 means only that the query was sent; errors from running it arrive later
    // through PQgetResult.
    if (pq().PQsendQueryParams(connection, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) != 1)
      return std::unexpected(serverError(nullptr, connection));
    // Row by row, so that the client never holds the whole table at once.
    (void)pq().PQsetSingleRowMode(connection);
    std::optional<Error> failed;
    // Every result is read, also after a failure, so the connection is left idle.
    while (PGresult* raw = pq().PQgetResult(connection)) {
      const Result result(raw);
      const ExecStatusType status = pq().PQresultStatus(raw);
      if (status == PGRES_SINGLE_TUPLE) {
        if (failed) continue;
        // The text fields are views into this one row, which is freed at the end of the pass, so a
        // visitor that wants to keep them must copy them before it returns.
        DigestSummary row;
        row.path = viewOf(raw, 0, 0);
        row.size = bigintOf(raw, 0, 1);
        row.modTime = bigintOf(raw, 0, 2);
        row.sha256 = viewOf(raw, 0, 3);
        row.piecesBytes = bigintOf(raw, 0, 4);
        if (!pq().PQgetisnull(raw, 0, 5)) row.extractSize = bigintOf(raw, 0, 5);
        if (!pq().PQgetisnull(raw, 0, 6)) row.extractSha256 = viewOf(raw, 0, 6);
        visit(row);
      } else if (status != PGRES_TUPLES_OK && !failed) {
        // Only the first failure is kept. Rows that came before it have already been visited, so
        // an error can follow a partly finished walk. A successful query ends with an empty
        // PGRES_TUPLES_OK result, which neither branch acts on.
        failed = serverError(raw, connection);
      }
    }
    if (failed) return std::unexpected(std::move(*failed));
    return {};
  });
}

std::expected<std::optional<DigestRow>, Error> PostgresStore::loadDigest(std::string_view path) {
  // A path the server cannot hold as text has no row.
  if (!checkServerText(path)) return std::nullopt;
  std::optional<DigestRow> found;
  auto loaded = withConnection([&](PGconn* connection) -> std::expected<void, Error> {
    const std::string sql(postgresLoadDigestSQL);
    // libpq reads a text parameter up to its NUL, which a string_view does not promise to have.
    const std::string key(path);
    const char* values[1] = {key.c_str()};
    Result result(pq().PQexecParams(connection, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 1));
    if (!result || pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK)
      return std::unexpected(serverError(result.get(), connection));
    // The path is the primary key, so at most one row matches. No match leaves `found` empty,
    // which is a success and not an error.
    if (pq().PQntuples(result.get()) > 0) found = rowOf(result.get(), 0);
    return {};
  });
  if (!loaded) return std::unexpected(loaded.error());
  return found;
}

std::expected<void, Error> PostgresStore::saveDigest(const DigestRow& row) {
  if (auto valid = checkServerText(row.path); !valid) return valid;
  return withConnection([&](PGconn* connection) -> std::expected<void, Error> {
    const std::string size = std::to_string(row.size);
    const std::string modTime = std::to_string(row.modTime);
    const std::string extractSize = row.extractSize ? std::to_string(*row.extractSize) : std::string();
    // A null pointer is sent as SQL NULL. Both extract columns depend on extractSize, so a hash
    // without a size is stored as null.
    const char* values[7] = {row.path.c_str(),   size.c_str(),
                             modTime.c_str(),    row.sha256.c_str(),
                             row.pieces.data(),  row.extractSize ? extractSize.c_str() : nullptr,
                             row.extractSize ? row.extractSha256.c_str() : nullptr};
    // libpq ignores the lengths of text parameters, hence the zeros; the binary pieces need their
    // real byte count.
    const int lengths[7] = {0, 0, 0, 0, static_cast<int>(row.pieces.size()), 0, 0};
    // Text for all but the pieces, which go as raw bytes.
    const int formats[7] = {0, 0, 0, 0, 1, 0, 0};
    const std::string sql(postgresSaveDigestSQL);
    Result result(pq().PQexecParams(connection, sql.c_str(), 7, nullptr, values, lengths, formats, 0));
    if (!result || pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK)
      return std::unexpected(serverError(result.get(), connection));
    return {};
  });
}

}  // namespace store
