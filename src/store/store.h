// The download-count store: one table `downloads` (path -> count) in the
// database named by the dbFile option, reached through a pool of connections:
// an SQLite file, or a PostgreSQL server for a "postgres://" or
// "postgresql://" URI (backend.h).
//
//   store::initDB();                                   // fatal on failure
//   if (auto r = store::incrementDownloadCount(path); !r) log(r.error().message);
//   auto count = store::lookupDownloadCount(url);      // 0 when the path has no row
//
// All operations are safe to call from any thread at the same time. SQLite's
// file locks (with a 5000 ms busy timeout), or the server's row locks, order
// them against other processes; within the process, concurrent increments share
// write transactions (group commit, see commit_queue.h), and each call returns
// once its increment is durable.
//
// An SQLite store heals when its database file is deleted or replaced under
// it: the pool's connections still hold the old file, so they are closed, the
// file is opened again (created with its table if missing) and one line is
// logged (see database.h).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace store {

struct Error {
  // sqlite3_errmsg, plus ": " and the system's text where SQLite recorded an
  // errno; or the server's own message.
  std::string message;
  int code = 0;  // SQLite's extended result code; 0 when the failure is not SQLite's
  // The store has logged the cause already (once for a whole outage of its
  // server, not once per call), so the caller writes no line of its own.
  bool alreadyLogged = false;
};

class Backend;
class Database;

// The process-wide handle, set by initDB() and kept for the life of the process.
extern std::shared_ptr<Backend> db;

extern const std::string_view createTableSQL;
extern const std::string_view upsertSQL;
extern const std::string_view lookupSQL;

// Sets up the SQLite access layer for `dataSource` (a path, a path with "?"
// parameters, or a "file:" URI). Opens no connection and touches no file.
[[nodiscard]] std::expected<std::shared_ptr<Database>, Error> openDatabase(std::string_view dataSource);

// Sets up the back-end that `dataSource` names: PostgreSQL for a value that
// begins with "postgres://" or "postgresql://", SQLite for every other value.
// Opens no connection.
[[nodiscard]] std::expected<std::shared_ptr<Backend>, Error> openStore(std::string_view dataSource);

// `dataSource` as the log shows it: a PostgreSQL URI without its password,
// every other value unchanged.
[[nodiscard]] std::string displayedDataSource(std::string_view dataSource);

// Runs `sql` on an SQLite database, with no parameters and no result rows.
[[nodiscard]] std::expected<void, Error> exec(Database& database, std::string_view sql);

// Opens shell::dbFile, creates the table and logs the success line (the data
// source as displayedDataSource() shows it); every failure is a fatal log line.
void initDB();

// The stored count for `path`; 0 when there is no row (not an error).
[[nodiscard]] std::expected<std::int64_t, Error> lookupDownloadCount(Backend& backend, std::string_view path);
[[nodiscard]] std::expected<std::int64_t, Error> lookupDownloadCount(std::string_view path);

// Adds 1 to the count of `path`, creating its row with count 1. Returns once a
// commit carrying it has ended; fails with the error of that commit (then the
// count is as it was), or with "database is locked" when the lock stayed taken
// for 5000 ms in all, waiting behind other increments included.
[[nodiscard]] std::expected<void, Error> incrementDownloadCount(Backend& backend, std::string_view path);
[[nodiscard]] std::expected<void, Error> incrementDownloadCount(std::string_view path);

}  // namespace store
