/*
 * Stores digest rows in SQLite and reads them back, as the part of Database that works on the
 * digests table. The loads and the save lease a connection, prepare one statement on it and step
 * it; locals go in reverse order, so the statement is finalized before the connection returns to
 * the pool. The whole-table reads take no gate, while loadDigest shares writeGate_ and saveDigest
 * holds it alone. The SELECTs must list their columns in the order in which the row readers index
 * them.
 */
#include "store/digests.h"

#include "store/database.h"
#include "store/sqlite_handle.h"

namespace store {

// Harmless to repeat, which finishHealing relies on: several connections opened during one healing
// may each run it.
const std::string_view createDigestsTableSQL =
    "\n"
    "\tCREATE TABLE IF NOT EXISTS digests (\n"
    "\t\tpath TEXT PRIMARY KEY,\n"
    "\t\tsize INTEGER NOT NULL,\n"
    "\t\tmtime INTEGER NOT NULL,\n"
    "\t\tsha256 TEXT NOT NULL,\n"
    "\t\tpieces BLOB NOT NULL,\n"
    "\t\textract_size INTEGER,\n"
    "\t\textract_sha256 TEXT\n"
    "\t);";

// A conflict overwrites every column but the path, so a new row without an extract size also
// clears the old one. The placeholders are bound by position in saveDigest.
const std::string_view saveDigestSQL =
    "INSERT INTO digests (path, size, mtime, sha256, pieces, extract_size, extract_sha256)"
    " VALUES (?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT(path) DO UPDATE SET size = excluded.size, mtime = excluded.mtime,"
    " sha256 = excluded.sha256, pieces = excluded.pieces, extract_size = excluded.extract_size,"
    " extract_sha256 = excluded.extract_sha256";

const std::string_view loadDigestsSQL =
    "SELECT path, size, mtime, sha256, pieces, extract_size, extract_sha256 FROM digests";

// The pieces' length in bytes, not in characters, whatever type a value was
// stored as; only a blob's length is known without reading it.
const std::string_view summarizeDigestsSQL =
    "SELECT path, size, mtime, sha256,"
    " CASE typeof(pieces) WHEN 'blob' THEN length(pieces) ELSE length(CAST(pieces AS BLOB)) END,"
    " extract_size, extract_sha256 FROM digests";

const std::string_view loadDigestSQL =
    "SELECT path, size, mtime, sha256, pieces, extract_size, extract_sha256 FROM digests WHERE path = ?";

namespace {

// The view points into SQLite's own memory and ends with the next step or the finalizing of the
// statement. NULL and a zero-length value both come back empty.
std::string_view columnView(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_blob(statement, column);
  const int length = sqlite3_column_bytes(statement, column);
  if (text == nullptr || length <= 0) return {};
  return std::string_view(static_cast<const char*>(text), static_cast<std::size_t>(length));
}

// Copies the bytes, so the result outlives the statement. The explicit length keeps zero bytes,
// which binary pieces may contain.
std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_blob(statement, column);
  const int length = sqlite3_column_bytes(statement, column);
  if (text == nullptr || length <= 0) return {};
  return std::string(static_cast<const char*>(text), static_cast<std::size_t>(length));
}

DigestRow rowOf(sqlite3_stmt* s) {
  DigestRow r;
  r.path = columnText(s, 0);
  r.size = sqlite3_column_int64(s, 1);
  r.modTime = sqlite3_column_int64(s, 2);
  r.sha256 = columnText(s, 3);
  r.pieces = columnText(s, 4);
  // sqlite3_column_int64 turns NULL into 0, so without this test a damaged stream would look like
  // one that decompresses to 0 bytes.
  if (sqlite3_column_type(s, 5) != SQLITE_NULL) r.extractSize = sqlite3_column_int64(s, 5);
  r.extractSha256 = columnText(s, 6);
  return r;
}

std::expected<void, Error> checked(sqlite3* connection, int result) {
  if (result != SQLITE_OK) return std::unexpected(errorOf(connection));
  return {};
}

}  // namespace

std::expected<void, Error> Database::createDigestsTable() {
  auto created = exec(*this, createDigestsTableSQL);
  // Set only after success; from then on finishHealing creates this table in a replacement file
  // too.
  if (created) digestsKept_.store(true);
  return created;
}

// All rows or an error: a step that fails midway drops the rows collected so far.
std::expected<std::vector<DigestRow>, Error> Database::loadDigests() {
  std::vector<DigestRow> rows;
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  auto statement = prepare(lease->connection(), loadDigestsSQL);
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto row = step(statement->get());
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(rowOf(statement->get()));
  }
}

std::expected<void, Error> Database::forEachDigest(const DigestVisitor& visit) {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  // Declared between the lease and the statement, so that its destructor runs once the statement
  // is finalized and while the connection is still leased.
  const ReleaseCacheAfterward release(lease->connection());  // a read of the whole table
  auto statement = prepare(lease->connection(), summarizeDigestsSQL);
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto row = step(statement->get());
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    sqlite3_stmt* s = statement->get();
    DigestSummary r;
    r.path = columnView(s, 0);
    r.size = sqlite3_column_int64(s, 1);
    r.modTime = sqlite3_column_int64(s, 2);
    r.sha256 = columnView(s, 3);
    r.piecesBytes = sqlite3_column_int64(s, 4);
    if (sqlite3_column_type(s, 5) != SQLITE_NULL) r.extractSize = sqlite3_column_int64(s, 5);
    r.extractSha256 = columnView(s, 6);
    // Runs with the SELECT still open, so a slow visitor can keep a COMMIT waiting. Rows already
    // visited stay visited if a later step fails.
    visit(r);
  }
}

std::expected<std::optional<DigestRow>, Error> Database::loadDigest(std::string_view path) {
  // Leased before the gate is taken, because acquire() may open the file and wait for it, and that
  // should not hold up writers.
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  // Held until the statement is gone, which ends its read of the file.
  std::shared_lock gate(writeGate_);
  auto statement = prepare(lease->connection(), loadDigestSQL);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bindText(statement->get(), 1, path); !bound) return std::unexpected(bound.error());
  auto row = step(statement->get());
  if (!row) return std::unexpected(row.error());
  // No row is a normal answer, kept apart from an error; the path is the primary key, so one step
  // is enough.
  if (!*row) return std::nullopt;
  return rowOf(statement->get());
}

std::expected<void, Error> Database::saveDigest(const DigestRow& row) {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  sqlite3* c = lease->connection();
  // Waits for this process's commits and digest reads to finish, then keeps new ones out until the
  // function returns. The single INSERT is its own transaction, so the row is replaced whole or
  // not at all.
  std::unique_lock gate(writeGate_);
  auto statement = prepare(c, saveDigestSQL);
  if (!statement) return std::unexpected(statement.error());
  sqlite3_stmt* s = statement->get();
  if (auto bound = bindText(s, 1, row.path); !bound) return bound;
  if (auto bound = checked(c, sqlite3_bind_int64(s, 2, row.size)); !bound) return bound;
  if (auto bound = checked(c, sqlite3_bind_int64(s, 3, row.modTime)); !bound) return bound;
  if (auto bound = bindText(s, 4, row.sha256); !bound) return bound;
  // SQLITE_STATIC makes SQLite read the caller's bytes without a copy; `row` outlives the
  // statement, so they stay valid. Empty pieces still bind as a zero-length blob, not NULL, since
  // data() of a std::string is never null.
  if (auto bound = checked(c, sqlite3_bind_blob64(s, 5, row.pieces.data(), row.pieces.size(), SQLITE_STATIC));
      !bound)
    return bound;
  // Tests presence, not value: a size of 0 is stored as 0. Without a size both columns become
  // NULL, whatever extractSha256 holds.
  if (row.extractSize) {
    if (auto bound = checked(c, sqlite3_bind_int64(s, 6, *row.extractSize)); !bound) return bound;
    if (auto bound = bindText(s, 7, row.extractSha256); !bound) return bound;
  } else {
    if (auto bound = checked(c, sqlite3_bind_null(s, 6)); !bound) return bound;
    if (auto bound = checked(c, sqlite3_bind_null(s, 7)); !bound) return bound;
  }
  auto done = step(s);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace store
