#include "store/database.h"

#include <algorithm>

namespace store {

std::string connectionFileName(std::string_view dataSource) {
  if (dataSource.starts_with("file:")) return std::string(dataSource);
  std::size_t question = dataSource.find('?', 1);
  return std::string(dataSource.substr(0, question));
}

std::expected<Database::Lease, Error> Database::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Connection connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(connection));
    }
  }
  // Opening touches the file and may wait for it; never under the pool's lock.
  auto connection = openConnection(fileName_);
  if (!connection) return std::unexpected(connection.error());
  return Lease(*this, std::move(*connection));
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

void Database::commit(std::span<Increment* const> batch) {
  // Whoever waited its whole lock timeout in the queue is not tried.
  const auto now = std::chrono::steady_clock::now();
  std::vector<Increment*> live;
  live.reserve(batch.size());
  for (Increment* increment : batch) {
    if (increment->deadline <= now) {
      increment->result = std::unexpected(Error{sqlite3_errstr(SQLITE_BUSY)});
    } else {
      live.push_back(increment);
    }
  }
  if (live.empty()) return;
  std::expected<void, Error> result;
  if (auto lease = acquire(); !lease) {
    result = std::unexpected(lease.error());
  } else {
    bool reusable = true;
    result = commitIncrements(lease->connection(), live, reusable);
    if (!reusable) lease->discard();
  }
  for (Increment* increment : live) increment->result = result;
}

std::size_t Database::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void Database::release(Connection connection) {
  std::unique_lock lock(mutex_);
  if (idle_.size() < kMaxIdleConnections) {
    idle_.push_back(std::move(connection));
    return;
  }
  lock.unlock();
  // `connection` closes here, outside the lock.
}

}  // namespace store
