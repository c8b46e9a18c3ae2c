#include "store/database.h"

#include <algorithm>

#include "shell/log.h"

namespace store {

std::string connectionFileName(std::string_view dataSource) {
  if (dataSource.starts_with("file:")) return std::string(dataSource);
  std::size_t question = dataSource.find('?', 1);
  return std::string(dataSource.substr(0, question));
}

std::expected<Database::Lease, Error> Database::acquire() {
  Connection pooled;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      pooled = std::move(idle_.back());
      idle_.pop_back();
    }
    generation = generation_;
  }
  if (pooled) {
    // One stat of the path: it keeps reads and writes off a deleted or
    // replaced file.
    if (!fileMoved(pooled.get())) return Lease(*this, std::move(pooled), generation);
    pooled.reset();
    abandonFile(generation);
  }
  bool healing = false;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    healing = healing_;
  }
  // Opening touches the file and may wait for it; never under the pool's lock.
  auto connection = openConnection(fileName_);
  if (!connection) return std::unexpected(connection.error());
  if (healing) {
    if (auto created = finishHealing(connection->get()); !created) return std::unexpected(created.error());
  }
  return Lease(*this, std::move(*connection), generation);
}

void Database::abandonFile(std::uint64_t generation) {
  std::vector<Connection> stale;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    stale = std::move(idle_);
    idle_.clear();
    ++generation_;
    healing_ = true;
  }
  // `stale` closes here, outside the lock.
}

std::expected<void, Error> Database::finishHealing(sqlite3* connection) {
  if (auto created = execAll(connection, createTableSQL); !created) return created;
  // A new file gets the digests table too when the digester keeps one, so
  // that its next results are stored again.
  if (digestsKept_.load()) {
    if (auto created = execAll(connection, createDigestsTableSQL); !created) return created;
  }
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = healing_;
    healing_ = false;
  }
  if (first) shell::logf(kHealedLine, {fileName_});
  return {};
}

std::expected<void, Error> Database::increment(std::string_view path) {
  return queue_.increment(path, std::chrono::steady_clock::now() + lockTimeout_);
}

std::expected<void, Error> Database::createTable() {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  return execAll(lease->connection(), createTableSQL);
}

std::expected<std::int64_t, Error> Database::lookup(std::string_view path) {
  std::int64_t count = 0;
  {
    auto lease = acquire();
    if (!lease) return std::unexpected(lease.error());
    auto statement = prepare(lease->connection(), lookupSQL);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bindText(statement->get(), 1, path); !bound) return std::unexpected(bound.error());
    auto row = step(statement->get());
    if (!row) return std::unexpected(row.error());
    if (*row) count = sqlite3_column_int64(statement->get(), 0);
    // The statement is finalized, then the connection goes back, here.
  }
  return count;
}

std::expected<CountTable, Error> Database::allCounts() {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  sqlite3* connection = lease->connection();
  const ReleaseCacheAfterward release(connection);  // a read of the whole table
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(connection, "main", "downloads", "path", nullptr, &collation, nullptr, nullptr,
                                    nullptr) != SQLITE_OK) {
    return std::unexpected(errorOf(connection));
  }
  if (collation == nullptr || std::string_view(collation) != "BINARY") {
    return std::unexpected(Error{"the path column does not compare byte for byte"});
  }
  // By rowid within a path, as a scan without an index would meet them: a
  // table made elsewhere may hold a path twice, and the lookup takes the first.
  auto statement = prepare(connection, "SELECT path, count FROM downloads ORDER BY path, rowid");
  if (!statement) return std::unexpected(statement.error());
  CountTable table;
  for (;;) {
    auto row = step(statement->get());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // A path stored as anything but text (NULL, a blob) is found by no lookup of a text.
    if (sqlite3_column_type(statement->get(), 0) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 0));
    std::string_view path(text, static_cast<std::size_t>(sqlite3_column_bytes(statement->get(), 0)));
    if (table.size() != 0 && path == table.lastPath()) continue;
    if (!table.append(path, sqlite3_column_int64(statement->get(), 1))) {
      return std::unexpected(Error{"the rows of downloads do not come in byte order"});
    }
  }
  return table;
}

namespace {

// Adds to `live` the increments of `batch` whose lock timeout has not run out;
// the others fail as not tried.
void keepLive(std::span<Increment* const> batch, std::vector<Increment*>& live) {
  const auto now = std::chrono::steady_clock::now();
  for (Increment* increment : batch) {
    if (increment->deadline <= now) {
      increment->result = std::unexpected(Error{sqlite3_errstr(SQLITE_BUSY), SQLITE_BUSY});
    } else {
      live.push_back(increment);
    }
  }
}

}  // namespace

void Database::commit(std::span<Increment* const> batch) {
  // Whoever waited its whole lock timeout in the queue is not tried.
  std::vector<Increment*> live;
  live.reserve(batch.size());
  keepLive(batch, live);
  if (live.empty()) return;
  std::vector<Increment*> late;
  const TakeLate takeLate = [&]() -> std::span<Increment* const> {
    keepLive(queue_.takeLate(batch.size()), late);
    return late;
  };
  bool moved = false;
  std::expected<void, Error> result = tryCommit(live, takeLate, moved);
  live.insert(live.end(), late.begin(), late.end());
  // The refused commit wrote nothing, and the file it wrote to is gone: one
  // more try, on a connection to the file now at the path.
  if (moved) result = tryCommit(live, {}, moved);
  for (Increment* increment : live) increment->result = result;
}

std::expected<void, Error> Database::tryCommit(std::span<Increment* const> batch, const TakeLate& takeLate,
                                               bool& moved) {
  moved = false;
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  bool reusable = true;
  std::unique_lock gate(writeGate_);
  auto result = commitIncrements(lease->connection(), batch, takeLate, reusable);
  gate.unlock();
  if (!result && isReadOnlyRefusal(result.error().code)) {
    // Moved: the whole pool has the old file. Otherwise the connection may
    // have opened the file read-only; a later one may be let in.
    moved = fileMoved(lease->connection());
    if (moved) abandonFile(lease->generation());
    reusable = false;
  }
  if (!reusable) lease->discard();
  return result;
}

std::size_t Database::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::uint64_t Database::healCount() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Database::release(Connection connection, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  if (generation == generation_ && idle_.size() < kMaxIdleConnections) {
    idle_.push_back(std::move(connection));
    return;
  }
  lock.unlock();
  // `connection` closes here, outside the lock.
}

}  // namespace store
