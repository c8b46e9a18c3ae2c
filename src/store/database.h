// The access layer behind store::db: one data source and a pool of connections
// to it.
//
//   auto lease = database.acquire();          // an idle connection or a new one
//   if (!lease) return std::unexpected(lease.error());
//   sqlite3_prepare_v2(lease->connection(), ...);
//   // the connection goes back to the pool when `lease` goes
//
// A lease holds its connection for one whole statement. There is no upper bound
// on open connections: statements on different threads each get their own.
//
// Writing statements of this process also take a write turn first, one at a
// time. SQLite's busy handler polls with sleeps of up to 100 ms, and under a
// few dozen concurrent writers on one file some of them never find the lock
// free within the busy timeout and fail with "database is locked". Waiting on
// a queue instead hands the lock over as soon as it is free, in arrival order.
// Every statement is still its own transaction, and readers do not take a turn.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sqlite_handle.h"
#include "store/store.h"

namespace store {

// The name handed to sqlite3_open_v2 for a data source: a "file:" URI whole,
// parameters included; a plain path without the "?" parameters that follow it
// (a "?" at the first character is part of the name).
[[nodiscard]] std::string connectionFileName(std::string_view dataSource);

class Database {
 public:
  // Idle connections kept for reuse; more are closed when they come back.
  static constexpr std::size_t kMaxIdleConnections = 16;
  // How long a writer waits for its turn; the same as SQLite's busy timeout.
  static constexpr std::chrono::milliseconds kWriteTurnTimeout{5000};

  explicit Database(std::string fileName, std::chrono::milliseconds writeTurnTimeout = kWriteTurnTimeout)
      : fileName_(std::move(fileName)), writeTurnTimeout_(writeTurnTimeout) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One connection, held until the lease goes; then back to the pool.
  class Lease {
   public:
    Lease(Database& owner, Connection connection) : owner_(&owner), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (connection_) owner_->release(std::move(connection_));
    }
    sqlite3* connection() const { return connection_.get(); }

   private:
    Database* owner_;
    Connection connection_;
  };

  // An idle connection if one is there, otherwise a newly opened one, set up as
  // openConnection() describes. The error is that of the failed set-up step.
  [[nodiscard]] std::expected<Lease, Error> acquire();

  // The right to run one writing statement, held until the value goes.
  class WriteTurn {
   public:
    explicit WriteTurn(Database& owner) : owner_(&owner) {}
    WriteTurn(WriteTurn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteTurn& operator=(WriteTurn&&) = delete;
    ~WriteTurn() {
      if (owner_) owner_->endWriteTurn();
    }

   private:
    Database* owner_;
  };
  // Waits, behind the writers that came first, at most the write-turn time-out for
  // the write turn; then fails with "database is locked".
  [[nodiscard]] std::expected<WriteTurn, Error> takeWriteTurn();

  // Connections currently idle in the pool.
  [[nodiscard]] std::size_t idleCount() const;

  const std::string& fileName() const { return fileName_; }

 private:
  void release(Connection connection);
  void endWriteTurn();

  const std::string fileName_;
  const std::chrono::milliseconds writeTurnTimeout_;
  mutable std::mutex mutex_;
  std::vector<Connection> idle_;

  // The write turns: waiting writers in arrival order, and whether one runs.
  std::mutex turnMutex_;
  std::condition_variable turnChanged_;
  std::deque<std::uint64_t> turnQueue_;
  std::uint64_t nextTurn_ = 0;
  bool turnTaken_ = false;
};

}  // namespace store
