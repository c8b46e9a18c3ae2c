/*
 * Opens SQLite connections, compiles and steps statements on them, and turns failed calls into
 * Error values. openConnection runs its setup through execAll, which in turn uses prepare and
 * step. Statements from prepare belong to the caller, while those from reuse stay with the
 * connection and are finalized only when it closes. Errors are read from the connection itself, so
 * they must be fetched before another call on it replaces them.
 */
#include "store/sqlite_handle.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace store {
namespace {

// Set up in this order on every new connection.
constexpr std::string_view kConnectionSetup[] = {
    "PRAGMA busy_timeout=5000",
    "PRAGMA locking_mode=NORMAL",
    "PRAGMA synchronous=NORMAL",
};

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;

// Lowers the first letter because errorOf appends the text after a colon.
std::string systemDescription(int errorNumber) {
  char buffer[256];
  // GNU strerror_r: may return a static text instead of filling the buffer.
  std::string text = ::strerror_r(errorNumber, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool recordsSystemError(int extendedCode) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 & 0xFF
  // is 10, SQLITE_IOERR. The out-of-memory variant is left out, as it does not come from a file
  // operation.
  int primary = extendedCode & 0xFF;
  return primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && extendedCode != SQLITE_IOERR_NOMEM);
}

}  // namespace

// The search restarts from the beginning each time, since the statement just found is gone. With
// statements left over, sqlite3_close_v2 would put off the real close until they were finalized.
void CloseConnection::operator()(sqlite3* connection) const {
  while (sqlite3_stmt* kept = sqlite3_next_stmt(connection, nullptr)) sqlite3_finalize(kept);
  sqlite3_close_v2(connection);
}

Error errorOf(sqlite3* connection) {
  // SQLite gives no handle at all when it cannot allocate one, so there is no connection to ask
  // for the message.
  if (connection == nullptr) return Error{sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM};
  Error error{sqlite3_errmsg(connection), sqlite3_extended_errcode(connection)};
  if (recordsSystemError(sqlite3_extended_errcode(connection))) {
    if (int errorNumber = sqlite3_system_errno(connection); errorNumber != 0)
      error.message += ": " + systemDescription(errorNumber);
  }
  return error;
}

bool fileMoved(sqlite3* connection) {
  int moved = 0;
  // A VFS that does not support the question returns an error, which counts as "not moved".
  if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

std::expected<Connection, Error> openConnection(const std::string& fileName) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(fileName.c_str(), &raw, kOpenFlags, nullptr);
  // The handle is owned from here on, also when the open failed.
  Connection connection(raw);
  // The error is built before `connection` goes out of scope and closes the handle it is read
  // from.
  if (rc != SQLITE_OK) return std::unexpected(errorOf(raw));
  for (std::string_view setup : kConnectionSetup) {
    if (auto done = execAll(connection.get(), setup); !done) return std::unexpected(done.error());
  }
  return connection;
}

namespace {

// Compiles the first statement of `sql` with `flags`; `tail`, when set, gets
// where the next statement begins.
std::expected<Statement, Error> compile(sqlite3* connection, std::string_view sql, unsigned flags, const char** tail) {
  // sqlite3_prepare_v3 takes the length as an int, so a longer text is refused before the cast
  // could change its value.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(Error{sqlite3_errstr(SQLITE_TOOBIG), SQLITE_TOOBIG});
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()), flags, &raw, tail);
  Statement statement(raw);
  if (rc != SQLITE_OK) return std::unexpected(errorOf(connection));
  return statement;
}

}  // namespace

std::expected<Statement, Error> prepare(sqlite3* connection, std::string_view sql, std::string_view* rest) {
  const char* tail = nullptr;
  auto statement = compile(connection, sql, 0, &tail);
  if (!statement) return statement;
  // `tail` points into the caller's text, so its distance from the start is where `rest` begins;
  // `rest` is valid as long as that text is.
  if (rest != nullptr) *rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view{};
  return statement;
}

std::expected<ReusedStatement, Error> reuse(sqlite3* connection, std::string_view sql) {
  for (sqlite3_stmt* kept = sqlite3_next_stmt(connection, nullptr); kept != nullptr;
       kept = sqlite3_next_stmt(connection, kept)) {
    const char* text = sqlite3_sql(kept);
    // A statement in the middle of a run is passed over, as resetting it would break off that run;
    // a nested use of the same text then compiles a second one.
    if (text != nullptr && std::string_view(text) == sql && !sqlite3_stmt_busy(kept)) return ReusedStatement(kept);
  }
  auto compiled = compile(connection, sql, SQLITE_PREPARE_PERSISTENT, nullptr);
  if (!compiled) return std::unexpected(compiled.error());
  if (*compiled == nullptr) return std::unexpected(Error{"no statement to keep", SQLITE_MISUSE});
  // Releasing the handle keeps the statement from being finalized on return; from here on the
  // connection's own list is what keeps track of it.
  return ReusedStatement(compiled->release());
}

std::expected<void, Error> bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty view still means the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_STATIC makes SQLite read the caller's bytes in place, so they must stay unchanged until
  // the statement is done with them.
  int rc = sqlite3_bind_text64(statement, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(errorOf(sqlite3_db_handle(statement)));
  return {};
}

std::expected<bool, Error> step(sqlite3_stmt* statement) {
  switch (sqlite3_step(statement)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE:
    case SQLITE_OK: return false;
    default: return std::unexpected(errorOf(sqlite3_db_handle(statement)));
  }
}

std::expected<void, Error> execAll(sqlite3* connection, std::string_view sql) {
  while (!sql.empty()) {
    std::string_view rest;
    auto statement = prepare(connection, sql, &rest);
    if (!statement) return std::unexpected(statement.error());
    if (!*statement) break;  // only white space or comments were left
    for (;;) {
      auto row = step(statement->get());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
    }
    // Each round finalizes its statement before the next is compiled, so a later statement can use
    // a table that an earlier one created. An error stops the run, but statements already run are
    // not undone here.
    sql = rest;
  }
  return {};
}

}  // namespace store
