#include "store/commit_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace store {

CommitQueue::CommitQueue(std::size_t maxBatch, CommitBatch commit)
    : maxBatch_(std::max<std::size_t>(maxBatch, 1)), commit_(std::move(commit)) {}

std::expected<void, Error> CommitQueue::increment(std::string_view path,
                                                  std::chrono::steady_clock::time_point deadline) {
  Increment mine{path, deadline};
  std::unique_lock lock(mutex_);
  queue_.push_back(&mine);
  // While `mine` is not done it is either queued or in the running commit, so
  // a caller that finds no commit running always has something to commit.
  while (!mine.done) {
    if (committing_) {
      mine.wake.wait(lock);
    } else {
      commitNextBatch(lock);
    }
  }
  return std::move(mine.result);
}

void CommitQueue::commitNextBatch(std::unique_lock<std::mutex>& lock) {
  committing_ = true;
  const std::size_t taken = std::min(queue_.size(), maxBatch_);
  std::vector<Increment*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
  // The callers of `batch` stay blocked until `done`, so their increments live
  // while the commit runs without the lock.
  lock.unlock();
  commit_(batch);
  lock.lock();
  // Only the callers of this batch, and the first of those still queued to run
  // the next commit, need to wake; a caller that comes meanwhile finds no
  // commit running and runs it itself.
  for (Increment* increment : batch) {
    increment->done = true;
    increment->wake.notify_one();
  }
  committing_ = false;
  if (!queue_.empty()) queue_.front()->wake.notify_one();
}

std::size_t CommitQueue::queuedCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace store
