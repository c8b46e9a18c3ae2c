// Owning handles over the SQLite C API and the error text of a failed call.
//
//   auto connection = store::openConnection("metadata.db");
//   if (!connection) return std::unexpected(connection.error());
//   auto statement = store::prepare(connection->get(), "SELECT 1");
#pragma once

#include <sqlite3.h>

#include <expected>
#include <memory>
#include <string_view>

#include "store/store.h"

namespace store {

// The lock wait of every connection, set up with "PRAGMA busy_timeout".
inline constexpr int kBusyTimeoutMs = 5000;

// Finalizes the statements the connection keeps for reuse (reuse()), then
// closes it: no other statement outlives its connection.
struct CloseConnection {
  void operator()(sqlite3* connection) const;
};
// One open connection; closed when the handle goes.
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const {
    sqlite3_reset(statement);
    sqlite3_finalize(statement);
  }
};
// One prepared statement; reset and finalized when the handle goes, so it must
// not outlive its connection.
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Resets a statement that its connection keeps for reuse and clears its
// bindings (which may point at the caller's text), so that it is ready for
// the next use and holds nothing of this one.
struct ResetStatement {
  void operator()(sqlite3_stmt* statement) const {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};
// A statement kept by its connection, lent until the handle goes.
using ReusedStatement = std::unique_ptr<sqlite3_stmt, ResetStatement>;

// Gives back the connection's cached pages when it goes. For a read of a
// whole table (the start-up's counts and digests): the cache, 2 MB by
// default, would otherwise keep pages that the next statements mostly do not
// need and that the system's file cache holds anyway. Declare it after the
// lease and before the statements, so that it runs once they are finalized.
class ReleaseCacheAfterward {
 public:
  explicit ReleaseCacheAfterward(sqlite3* connection) : connection_(connection) {}
  ReleaseCacheAfterward(const ReleaseCacheAfterward&) = delete;
  ReleaseCacheAfterward& operator=(const ReleaseCacheAfterward&) = delete;
  ~ReleaseCacheAfterward() { sqlite3_db_release_memory(connection_); }

 private:
  sqlite3* connection_;
};

// The error text of the last failed call on `connection`: sqlite3_errmsg, and
// for a failure to open or a file-system error with a recorded errno, ": " and
// the system's description of that errno with a lower-case first letter.
[[nodiscard]] Error errorOf(sqlite3* connection);

// True when the file at the connection's path is no longer the file it has
// open: deleted, or replaced by another (renamed over). SQLite then refuses
// every write on it ("attempt to write a readonly database"), and reads see
// the old file. False for files whose VFS cannot tell.
[[nodiscard]] bool fileMoved(sqlite3* connection);

// True for SQLite's refusals to write (SQLITE_READONLY and its extended codes).
[[nodiscard]] constexpr bool isReadOnlyRefusal(int extendedCode) { return (extendedCode & 0xFF) == SQLITE_READONLY; }

// Opens `fileName` (a path or a "file:" URI) read-write, creating it if needed,
// in serialized mode with URI names on, and sets it up: busy timeout 5000 ms,
// locking mode NORMAL, synchronous NORMAL. On any failure the connection is
// closed and that step's error is returned.
[[nodiscard]] std::expected<Connection, Error> openConnection(const std::string& fileName);

// Compiles the first statement of `sql`. `rest` receives the text after it; the
// statement is empty when `sql` holds only white space or comments.
[[nodiscard]] std::expected<Statement, Error> prepare(sqlite3* connection, std::string_view sql,
                                                      std::string_view* rest = nullptr);

// The statement of `sql` (one statement) that the connection keeps: compiled
// on first use, then found again among the connection's statements by its
// text, so that a statement run on every write is not compiled each time.
// The connection keeps it until it closes. Not for a text that is also
// compiled with prepare() and held on the same connection meanwhile.
[[nodiscard]] std::expected<ReusedStatement, Error> reuse(sqlite3* connection, std::string_view sql);

// Binds `text` (by its byte length, not copied) to parameter `index`, from 1.
[[nodiscard]] std::expected<void, Error> bindText(sqlite3_stmt* statement, int index, std::string_view text);

// Steps once: true for a row, false when the statement has run to its end.
[[nodiscard]] std::expected<bool, Error> step(sqlite3_stmt* statement);

// Runs every statement of `sql` to its end, ignoring any rows.
[[nodiscard]] std::expected<void, Error> execAll(sqlite3* connection, std::string_view sql);

}  // namespace store
