// The access layer behind store::db: one data source, a pool of connections
// to it, and the queue that groups this process's increments into shared
// commits.
//
//   auto lease = database.acquire();          // an idle connection or a new one
//   if (!lease) return std::unexpected(lease.error());
//   sqlite3_prepare_v2(lease->connection(), ...);
//   // the connection goes back to the pool when `lease` goes
//
//   if (auto done = database.increment(path); !done) ...   // durable once it returns
//
// A lease holds its connection for one whole statement or transaction. There
// is no upper bound on open connections: statements on different threads each
// get their own.
//
// Increments are not run one transaction each: a commit costs a journal cycle
// and a sync, and concurrent writers on one file would mostly wait for each
// other (SQLite's busy handler polls with sleeps of up to 100 ms, and under a
// few dozen writers some never find the lock free within the busy timeout).
// Instead the increments that arrive while one commit runs queue up, and one of
// their callers then commits the whole queue, in arrival order, in one write
// transaction (at most kMaxBatch of them). Every caller returns only after the
// commit that carried its increment has ended, with that commit's result.
// Readers do not queue.
//
// Healing. A connection keeps the file it opened, so once the database file is
// deleted or replaced (renamed over) the pool's connections write nowhere:
// SQLite refuses every write with SQLITE_READONLY_DBMOVED, and reads see the
// old file. An idle connection is therefore checked before it is handed out,
// and a commit refused that way is looked at too; either finding closes every
// pooled connection (leased ones are closed when they come back), the next
// connection opens the path afresh (creating the file) and creates the table
// as at start, and kHealedLine is logged once. The refused commit is tried
// once more on that connection: nothing of it was written. A connection
// refused only because it could open the file read-only is closed instead of
// pooled, so that a later one gets to open it writable.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/backend.h"
#include "store/commit_queue.h"
#include "store/group_commit.h"
#include "store/sqlite_handle.h"
#include "store/store.h"
#include "store/write_gate.h"

namespace store {

// The name handed to sqlite3_open_v2 for a data source: a "file:" URI whole,
// parameters included; a plain path without the "?" parameters that follow it
// (a "?" at the first character is part of the name).
[[nodiscard]] std::string connectionFileName(std::string_view dataSource);

// The SQLite back-end of the store.
class Database final : public Backend {
 public:
  // Idle connections kept for reuse; more are closed when they come back.
  static constexpr std::size_t kMaxIdleConnections = 16;
  // How long an increment may wait for the lock, queueing included; the same
  // as SQLite's busy timeout.
  static constexpr std::chrono::milliseconds kLockTimeout{kBusyTimeoutMs};
  // The most increments one commit carries; the rest wait for the next one.
  static constexpr std::size_t kMaxBatch = 1000;

  explicit Database(std::string fileName, std::chrono::milliseconds lockTimeout = kLockTimeout,
                    std::size_t maxBatch = kMaxBatch)
      : fileName_(std::move(fileName)),
        lockTimeout_(lockTimeout),
        queue_(maxBatch, [this](std::span<Increment* const> batch) { commit(batch); }) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The line logged when the pool was moved onto a new file; %s is the file name.
  static constexpr std::string_view kHealedLine =
      "데이터베이스 파일 '%s'이(가) 지워지거나 바뀌어 다시 열었습니다.";

  // One connection, held until the lease goes; then back to the pool, unless
  // the pool has moved onto a new file meanwhile.
  class Lease {
   public:
    Lease(Database& owner, Connection connection, std::uint64_t generation)
        : owner_(&owner), connection_(std::move(connection)), generation_(generation) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (connection_) owner_->release(std::move(connection_), generation_);
    }
    sqlite3* connection() const { return connection_.get(); }
    // Closes the connection instead of giving it back.
    void discard() { connection_.reset(); }
    // Which file of the pool's life the connection has open.
    std::uint64_t generation() const { return generation_; }

   private:
    Database* owner_;
    Connection connection_;
    std::uint64_t generation_;
  };

  // An idle connection if one is there (and its file is still the one at the
  // path), otherwise a newly opened one, set up as openConnection() describes.
  // The error is that of the failed set-up step.
  [[nodiscard]] std::expected<Lease, Error> acquire();

  // Adds 1 to the count of `path` in the next group commit and waits until a
  // commit that carried it has ended; its result is that commit's. An
  // increment still queued when its lock timeout has run out fails with
  // "database is locked" without being tried; a commit waits for the lock at
  // most what is left of the oldest timeout it carries.
  [[nodiscard]] std::expected<void, Error> increment(std::string_view path) override;

  // Runs createTableSQL.
  [[nodiscard]] std::expected<void, Error> createTable() override;
  // Runs lookupSQL with `path` bound.
  [[nodiscard]] std::expected<std::int64_t, Error> lookup(std::string_view path) override;

  // Connections currently idle in the pool.
  [[nodiscard]] std::size_t idleCount() const override;
  // One SELECT of the whole table in path order. An error, too, when the
  // path column compares other than byte for byte (the lookup's `=` would
  // then find rows the table does not).
  [[nodiscard]] std::expected<CountTable, Error> allCounts() override;

  // The digests table, with the statements of digests.h.
  [[nodiscard]] std::expected<void, Error> createDigestsTable() override;
  [[nodiscard]] std::expected<std::vector<DigestRow>, Error> loadDigests() override;
  [[nodiscard]] std::expected<void, Error> forEachDigest(const DigestVisitor& visit) override;
  [[nodiscard]] std::expected<std::optional<DigestRow>, Error> loadDigest(std::string_view path) override;
  [[nodiscard]] std::expected<void, Error> saveDigest(const DigestRow& row) override;
  // How many times the pool has moved onto a new file.
  [[nodiscard]] std::uint64_t healCount() const;
  // Increments waiting for a commit to take them (not those being committed).
  [[nodiscard]] std::size_t queuedCount() const { return queue_.queuedCount(); }

  const std::string& fileName() const { return fileName_; }

 private:
  void release(Connection connection, std::uint64_t generation);
  // One group commit: sets the result of each entry of `batch`.
  void commit(std::span<Increment* const> batch);
  // One try at committing `batch` and what `takeLate` gives (when set); true
  // in `moved` when SQLite refused it because the file had moved (then
  // nothing of it was written).
  [[nodiscard]] std::expected<void, Error> tryCommit(std::span<Increment* const> batch, const TakeLate& takeLate,
                                                     bool& moved);
  // Forgets the file that connections of `generation` have open: the pooled
  // ones are closed, and the next opened connection creates the table. A
  // no-op when another caller has already moved the pool on.
  void abandonFile(std::uint64_t generation);
  // Creates the table on a newly opened connection while the pool is moving
  // onto a new file, and logs kHealedLine once that has succeeded.
  [[nodiscard]] std::expected<void, Error> finishHealing(sqlite3* connection);

  const std::string fileName_;
  const std::chrono::milliseconds lockTimeout_;
  mutable std::mutex mutex_;
  std::vector<Connection> idle_;
  // Held exclusively by this process's writes and shared by its digest
  // reads. The journal locks the whole file while a write commits, and a
  // reader that finds it locked sleeps in SQLite's growing busy waits; with
  // commits back to back under download load it would almost never get in.
  // Waiting here instead, a read waits for the write in progress. Other
  // processes still meet the busy timeout as before.
  WriteGate writeGate_;
  // The digests table was made on this data source, so a healed file gets it too.
  std::atomic<bool> digestsKept_{false};
  // Bumped each time the pool leaves a file behind; a lease of an older
  // generation is closed when it comes back.
  std::uint64_t generation_ = 0;
  // Set from leaving a file behind until the table exists in the new one.
  bool healing_ = false;
  CommitQueue queue_;
};

}  // namespace store
