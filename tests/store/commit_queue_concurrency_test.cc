#include "store/commit_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Commits = std::vector<std::vector<std::string>>;

// A queue whose first commit holds on until `late` increments wait behind
// it, then takes them late; every commit sets its own number as the error of
// what it carried, so each caller's result tells which commit carried it.
class LateQueue {
 public:
  LateQueue(std::size_t maxBatch, std::size_t late)
      : late_(late), queue_(maxBatch, [this](std::span<store::Increment* const> batch) { commit(batch); }) {}
  ~LateQueue() {
    for (auto& thread : threads_) thread.join();
  }

  // Starts a caller of `path`; with `queued`, waits until that many wait
  // (not for the last one the first commit waits for: it may be taken at once).
  void add(const std::string& path, std::size_t queued = 0) {
    auto& slot = results_.emplace_back();
    threads_.emplace_back([this, path, &slot] {
      auto done = queue_.increment(path, Clock::now() + std::chrono::minutes(1));
      slot = done ? "ok" : done.error().message;
    });
    if (queued > 0) waitQueued(queued);
  }

  void waitQueued(std::size_t n) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (queue_.queuedCount() != n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(queue_.queuedCount(), n);
  }

  // Waits until `n` commits have begun.
  void waitBegun(std::size_t n) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (commits_.size() >= n || Clock::now() >= deadline) {
          ASSERT_EQ(commits_.size(), n);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The paths of each commit in order, and which commit each caller got.
  std::pair<Commits, std::vector<std::string>> finish() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    return {commits_, std::vector<std::string>(results_.begin(), results_.end())};
  }

  store::CommitQueue& queue() { return queue_; }

 private:
  void commit(std::span<store::Increment* const> batch) {
    std::vector<store::Increment*> carried(batch.begin(), batch.end());
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      number = commits_.size();
      commits_.emplace_back();
    }
    if (number == 0) {
      waitQueued(late_);
      auto late = queue_.takeLate(carried.size());
      carried.insert(carried.end(), late.begin(), late.end());
    }
    std::lock_guard lock(mutex_);
    for (store::Increment* increment : carried) {
      commits_[number].emplace_back(increment->path);
      increment->result = std::unexpected(store::Error{"commit " + std::to_string(number)});
    }
  }

  const std::size_t late_;
  std::mutex mutex_;
  Commits commits_;
  std::deque<std::string> results_;  // stable addresses for the callers
  std::vector<std::thread> threads_;
  store::CommitQueue queue_;
};

TEST(CommitQueue, ACommitTakesWhatQueuedWhileItRanAndItsCallersGetItsResult) {
  LateQueue late(1000, 3);
  late.add("/download/a");
  late.waitBegun(1);
  late.add("/download/b", 1);
  late.add("/download/c", 2);
  // The commit takes the last one along as soon as it is queued.
  late.add("/download/b");
  auto [commits, results] = late.finish();
  EXPECT_EQ(commits, (Commits{{"/download/a", "/download/b", "/download/c", "/download/b"}}));
  EXPECT_EQ(results, std::vector<std::string>(4, "commit 0"));
  // Nothing is left waiting, and the next caller commits at once on its own.
  EXPECT_EQ(late.queue().queuedCount(), 0u);
  late.add("/download/d");
  std::tie(commits, results) = late.finish();
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1], std::vector<std::string>{"/download/d"});
  EXPECT_EQ(results.back(), "commit 1");
}

TEST(CommitQueue, ALateBatchThatWouldPassTheBoundWaitsForACommitOfItsOwn) {
  // At most two a commit: [a] cannot take [b c] along.
  LateQueue late(2, 2);
  late.add("/download/a");
  late.waitBegun(1);
  late.waitBegun(1);
  late.add("/download/b", 1);
  late.add("/download/c");
  auto [commits, results] = late.finish();
  EXPECT_EQ(commits, (Commits{{"/download/a"}, {"/download/b", "/download/c"}}));
  EXPECT_EQ(results, (std::vector<std::string>{"commit 0", "commit 1", "commit 1"}));
}

}  // namespace
