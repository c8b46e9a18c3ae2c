#include "store/commit_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A scripted queue: its first commit holds on until `firstLate` increments
// wait behind it and then takes them late; with `lateEveryCommit` every
// commit makes one late take, as the store's do (so the gather takes part).
// Every commit sets its own number as the error of what it carried, so each
// caller's result tells which commit carried it.
class ScriptedQueue {
 public:
  ScriptedQueue(std::size_t maxBatch, std::size_t firstLate, bool lateEveryCommit, store::GatherLimits limits = {})
      : firstLate_(firstLate),
        lateEveryCommit_(lateEveryCommit),
        queue_(maxBatch, [this](std::span<store::Increment* const> batch) { commit(batch); }, limits) {}
  ~ScriptedQueue() { join(); }

  // Starts a caller of `path`; with `queued`, waits until that many wait
  // (not for the last one the first commit waits for: it may be taken at once).
  void add(const std::string& path, std::size_t queued = 0) {
    auto& slot = results_.emplace_back();
    threads_.emplace_back([this, path, &slot] {
      auto done = queue_.increment(path, Clock::now() + std::chrono::minutes(2));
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

  void join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  // The paths of each commit in order, and the result each caller got, in the order they were added.
  std::pair<Commits, std::vector<std::string>> finish() {
    join();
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
    if (number == 0 && firstLate_ > 0) waitQueued(firstLate_);
    if (number == 0 || lateEveryCommit_) {
      auto late = queue_.takeLate(carried.size());
      carried.insert(carried.end(), late.begin(), late.end());
    }
    std::lock_guard lock(mutex_);
    for (store::Increment* increment : carried) {
      commits_[number].emplace_back(increment->path);
      increment->result = std::unexpected(store::Error{"commit " + std::to_string(number)});
    }
  }

  const std::size_t firstLate_;
  const bool lateEveryCommit_;
  std::mutex mutex_;
  Commits commits_;
  std::deque<std::string> results_;  // stable addresses for the callers
  std::vector<std::thread> threads_;
  store::CommitQueue queue_;
};

TEST(CommitQueue, ACommitTakesWhatQueuedWhileItRanAndItsCallersGetItsResult) {
  ScriptedQueue late(1000, 3, false);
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
  ScriptedQueue late(2, 2, false);
  late.add("/download/a");
  late.waitBegun(1);
  late.waitBegun(1);
  late.add("/download/b", 1);
  late.add("/download/c");
  auto [commits, results] = late.finish();
  EXPECT_EQ(commits, (Commits{{"/download/a"}, {"/download/b", "/download/c"}}));
  EXPECT_EQ(results, (std::vector<std::string>{"commit 0", "commit 1", "commit 1"}));
}

// A gather that lasts as long as the test needs: only `most` bounds it.
constexpr store::GatherLimits kLongGather{.after = 8, .share = 1e9, .most = std::chrono::seconds(60)};

std::vector<std::string> numbered(const std::string& prefix, std::size_t n) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < n; ++i) paths.push_back(prefix + std::to_string(i));
  return paths;
}

TEST(CommitQueueGather, AfterACommitOfManyTheNextWaitsForThemAndCarriesThemAll) {
  ScriptedQueue queue(1000, 7, true, kLongGather);
  // A herd of eight in one commit.
  auto herd = numbered("/download/h", 8);
  queue.add(herd[0]);
  queue.waitBegun(1);
  for (std::size_t i = 1; i < herd.size(); ++i) queue.add(herd[i]);
  queue.join();
  // One of them comes back and its commit begins; it waits for the others
  // (seven of the eight are enough) instead of committing alone.
  auto back = numbered("/download/b", 7);
  queue.add(back[0]);
  queue.waitBegun(2);
  for (std::size_t i = 1; i < back.size(); ++i) queue.add(back[i]);
  auto [commits, results] = queue.finish();
  ASSERT_EQ(commits.size(), 2u);
  // Each exactly once (in the order they came), and each caller got the
  // (failed) result of the commit that carried it.
  for (auto& commit : commits) std::ranges::sort(commit);
  EXPECT_EQ(commits[0], herd);
  EXPECT_EQ(commits[1], back);
  std::vector<std::string> expected(8, "commit 0");
  expected.resize(15, "commit 1");
  EXPECT_EQ(results, expected);
}

TEST(CommitQueueGather, NoWaitAfterACommitOfAFewNorPastTheBound) {
  struct Case {
    const char* name;
    std::size_t herd;
    std::chrono::milliseconds most;
  };
  // After seven (fewer than `after`) the gather would otherwise hold for a
  // minute; after eight it ends at its bound, with only one of them back.
  for (const Case& c : {Case{"a few", 7, std::chrono::minutes(1)}, Case{"bounded", 8, std::chrono::milliseconds(200)}}) {
    SCOPED_TRACE(c.name);
    ScriptedQueue queue(1000, c.herd - 1, true, {.after = 8, .share = 1e9, .most = c.most});
    auto herd = numbered("/download/h", c.herd);
    queue.add(herd[0]);
    queue.waitBegun(1);
    for (std::size_t i = 1; i < herd.size(); ++i) queue.add(herd[i]);
    queue.join();
    const auto start = Clock::now();
    // A lone caller, then another one after it: neither waits for company.
    queue.add("/download/lone");
    queue.join();
    queue.add("/download/alone");
    auto [commits, results] = queue.finish();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(commits.size(), 3u);
    EXPECT_EQ(commits[1], std::vector<std::string>{"/download/lone"});
    EXPECT_EQ(commits[2], std::vector<std::string>{"/download/alone"});
    EXPECT_EQ(results.back(), "commit 2");
  }
}

TEST(CommitQueueGather, ManyCallersInAClosedLoopEachGetTheResultOfTheCommitThatCarriedThem) {
  // The real limits and callers that come straight back, as under load:
  // every increment is carried by exactly one commit, and its caller gets
  // that commit's result (each commit fails with its own number).
  constexpr std::size_t kCallers = 48;
  constexpr std::size_t kRounds = 200;
  std::mutex mutex;
  std::vector<std::vector<std::string>> carriedBy(kCallers);
  std::size_t commits = 0;
  store::CommitQueue* self = nullptr;
  store::CommitQueue queue(1000, [&](std::span<store::Increment* const> batch) {
    std::vector<store::Increment*> all(batch.begin(), batch.end());
    auto late = self->takeLate(all.size());
    all.insert(all.end(), late.begin(), late.end());
    std::lock_guard lock(mutex);
    const std::string number = "commit " + std::to_string(commits++);
    for (store::Increment* increment : all) {
      carriedBy[std::stoul(std::string(increment->path))].push_back(number);
      increment->result = std::unexpected(store::Error{number});
    }
  });
  self = &queue;
  std::vector<std::vector<std::string>> got(kCallers);
  std::vector<std::thread> threads;
  for (std::size_t caller = 0; caller < kCallers; ++caller) {
    threads.emplace_back([&, caller] {
      const std::string path = std::to_string(caller);
      for (std::size_t i = 0; i < kRounds; ++i) {
        auto done = queue.increment(path, Clock::now() + std::chrono::minutes(2));
        got[caller].push_back(done ? "ok" : done.error().message);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t caller = 0; caller < kCallers; ++caller) {
    SCOPED_TRACE(caller);
    EXPECT_EQ(got[caller].size(), kRounds);
    EXPECT_EQ(got[caller], carriedBy[caller]);
  }
  EXPECT_EQ(queue.queuedCount(), 0u);
}

}  // namespace
