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

std::expected<Database::WriteTurn, Error> Database::takeWriteTurn() {
  auto deadline = std::chrono::steady_clock::now() + writeTurnTimeout_;
  std::unique_lock lock(turnMutex_);
  const std::uint64_t ticket = nextTurn_++;
  turnQueue_.push_back(ticket);
  bool mine = turnChanged_.wait_until(lock, deadline, [&] { return !turnTaken_ && turnQueue_.front() == ticket; });
  if (!mine) {
    turnQueue_.erase(std::find(turnQueue_.begin(), turnQueue_.end(), ticket));
    // The writer behind this one may now be first.
    turnChanged_.notify_all();
    return std::unexpected(Error{sqlite3_errstr(SQLITE_BUSY)});
  }
  turnQueue_.pop_front();
  turnTaken_ = true;
  return WriteTurn(*this);
}

void Database::endWriteTurn() {
  {
    std::lock_guard lock(turnMutex_);
    turnTaken_ = false;
  }
  turnChanged_.notify_all();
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
