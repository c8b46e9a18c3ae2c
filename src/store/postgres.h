// The PostgreSQL back-end of the store: the table `downloads` in a database
// that several instances of the service share, reached through libpq.
//
//   auto counts = store::openPostgres("postgresql://imgserve@db.example/imgserve");
//   if (!counts) ...                          // the URI does not parse; nothing was opened
//   (*counts)->createTable();                 // first connection; the server's message on failure
//   (*counts)->increment("/download/a.img.xz");
//
// Rows, statements and group commit work as with the SQLite file: one upsert
// per increment, many increments per transaction, every caller back only once
// the commit carrying its increment has ended. Within a transaction the
// upserts run in path order, so that the row locks of several instances
// committing at once are always taken in the same order and never deadlock.
//
// When the server goes away while the service runs, the first failure logs
// one line and the store is "down": every call fails at once with that error,
// marked alreadyLogged, so neither downloads nor scans wait for it or log it
// again. A thread of the store tries to connect every kReconnectInterval; when
// it gets through it logs one line with the number of downloads that could
// not be counted meanwhile, and the store serves again. A connection the
// server closed while idle is noticed before use and replaced.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/backend.h"
#include "store/commit_queue.h"
#include "store/digests.h"
#include "store/libpq.h"
#include "store/store.h"

namespace store {

// The table as PostgreSQL keeps it: `count` is BIGINT, the 64-bit integer that
// SQLite's INTEGER is.
extern const std::string_view postgresCreateTableSQL;
extern const std::string_view postgresUpsertSQL;
extern const std::string_view postgresLookupSQL;
extern const std::string_view postgresCreateDigestsTableSQL;
extern const std::string_view postgresSaveDigestSQL;
extern const std::string_view postgresLoadDigestsSQL;
extern const std::string_view postgresSummarizeDigestsSQL;
extern const std::string_view postgresLoadDigestSQL;

// Log lines of an outage of the server.
inline constexpr std::string_view kServerLostLine = "DB 서버 연결이 끊겼습니다. 다시 연결될 때까지 다운로드를 세지 않습니다: %v";
inline constexpr std::string_view kServerBackLine = "DB 서버에 다시 연결되었습니다. 연결이 끊긴 동안 세지 못한 다운로드: %v건";

class PostgresStore final : public Backend {
 public:
  static constexpr std::size_t kMaxIdleConnections = 16;
  // How long an increment may wait, queueing included, as with SQLite's busy
  // timeout; every statement runs under the same statement_timeout.
  static constexpr std::chrono::milliseconds kLockTimeout{5000};
  // The most increments one commit carries. A commit is sent as one pipeline
  // whose answers the server writes while we still send; a bound keeps both
  // within the sockets' buffers.
  static constexpr std::size_t kMaxBatch = 256;
  static constexpr std::chrono::milliseconds kReconnectInterval{1000};

  // `uri` must be one that PQconninfoParse takes (openPostgres checks it).
  explicit PostgresStore(std::string uri, std::chrono::milliseconds lockTimeout = kLockTimeout,
                         std::size_t maxBatch = kMaxBatch);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  // Checks the database's encoding, creates the table if it is missing (under
  // an advisory lock, since instances may start together), and checks that
  // the table can be read and written by running both statements in a
  // transaction that is rolled back. Errors are the server's own messages.
  // From its first success on, losing the server makes the store "down".
  [[nodiscard]] std::expected<void, Error> createTable() override;
  [[nodiscard]] std::expected<std::int64_t, Error> lookup(std::string_view path) override;
  [[nodiscard]] std::expected<void, Error> increment(std::string_view path) override;
  [[nodiscard]] std::size_t idleCount() const override;

  // Every row in one statement, in byte order of the paths (COLLATE "C"); an
  // error, and the scan looks each path up, when the column's collation may
  // call two different texts equal.
  [[nodiscard]] std::expected<CountTable, Error> allCounts() override;

  // The digests table in the same database (postgres_digests.cc), so that
  // every host finds the digests that any of them computed.
  [[nodiscard]] std::expected<void, Error> createDigestsTable() override;
  [[nodiscard]] std::expected<std::vector<DigestRow>, Error> loadDigests() override;
  [[nodiscard]] std::expected<void, Error> forEachDigest(const DigestVisitor& visit) override;
  [[nodiscard]] std::expected<std::optional<DigestRow>, Error> loadDigest(std::string_view path) override;
  [[nodiscard]] std::expected<void, Error> saveDigest(const DigestRow& row) override;

  // Increments waiting for a commit to take them.
  [[nodiscard]] std::size_t queuedCount() const { return queue_.queuedCount(); }
  // True while the server is lost and the store waits to reconnect.
  [[nodiscard]] bool isDown() const { return down_.load(); }

 private:
  struct Finish {
    void operator()(PGconn* connection) const { pq().PQfinish(connection); }
  };
  using PgConnection = std::unique_ptr<PGconn, Finish>;

  // Runs `body(connection)` on a connection from the pool, and handles its
  // failure as every statement's (afterFailure).
  template <typename Body>
  [[nodiscard]] std::expected<void, Error> withConnection(Body body) {
    auto taken = take();
    if (!taken) return std::unexpected(taken.error());
    if (auto done = body(taken->get()); !done) return std::unexpected(afterFailure(std::move(*taken), done.error()));
    giveBack(std::move(*taken));
    return {};
  }
  // The server's primary message for a failed `result`, else libpq's.
  [[nodiscard]] static Error serverError(const PGresult* result, const PGconn* connection);
  // Creates `table` with `createSQL` unless it is there, under an advisory
  // lock and in a transaction of its own.
  [[nodiscard]] static std::expected<void, Error> createIfMissing(PGconn* connection, std::string_view table,
                                                                  std::string_view createSQL);

  // A new connection, set up: notices dropped, statement_timeout set.
  [[nodiscard]] std::expected<PgConnection, Error> connect() const;
  // An idle connection that the server has not closed, or a new one; fails at
  // once while the store is down.
  [[nodiscard]] std::expected<PgConnection, Error> take();
  void giveBack(PgConnection connection);
  // After a failure on `connection`: pools it again if it is still good;
  // otherwise, while serving, sees whether the server is there at all, and if
  // not marks the store down. Returns `error`, marked alreadyLogged if so.
  [[nodiscard]] Error afterFailure(PgConnection connection, Error error);
  // Marks the store down (logging the line once) and returns `error` marked.
  [[nodiscard]] Error lost(Error error);
  void commit(std::span<Increment* const> batch);
  // Sets `error` as the result of every increment of `batch`; an error that
  // belongs to an outage is counted for the line that ends it, or, if the
  // outage is over already, left for the caller to log.
  void fail(std::span<Increment* const> batch, Error error);
  void reconnectLoop(std::stop_token stop);

  const std::string uri_;
  const std::chrono::milliseconds lockTimeout_;
  mutable std::mutex mutex_;
  std::vector<PgConnection> idle_;
  // Guarded by mutex_: the error that began the outage; downloads not counted since.
  std::string outageMessage_;
  std::int64_t uncounted_ = 0;
  std::atomic<bool> serving_{false};
  std::atomic<bool> down_{false};
  std::condition_variable_any wakeReconnect_;
  CommitQueue queue_;
  // Last: stopped and joined before the members it uses go.
  std::jthread reconnector_;
};

// Checks `uri` with PQconninfoParse and sets up the store; opens nothing. The
// error is libpq's, with any password of the URI blotted out.
[[nodiscard]] std::expected<std::shared_ptr<PostgresStore>, Error> openPostgres(std::string_view uri);

}  // namespace store
