#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store_fixture.h"
#include "support/run_together.h"

namespace {

using store_testing::RawConnection;
using store_testing::StoreTest;
using testing_support::runTogether;

TEST_F(StoreTest, SixtyFourIncrementsOfANewPathAtOnceCountSixtyFour) {
  const std::string path = "/download/rpi5/noble/desktop/new.img.xz";
  std::atomic<int> failures{0};
  runTogether(64, [&](int) {
    if (auto done = store::incrementDownloadCount(*database_, path); !done) {
      ADD_FAILURE() << done.error().message;
      ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(countOf(path), 64);
  RawConnection raw(path_);
  EXPECT_EQ(raw.query("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.query("SELECT count(*) FROM downloads"), "1");
}

TEST_F(StoreTest, IncrementsAndLookupsSideBySide) {
  constexpr int kWriters = 16;
  constexpr int kPerWriter = 25;
  constexpr int kReaders = 4;
  const std::vector<std::string> paths = {"/download/a.img.xz", "/download/b.img.xz"};
  std::atomic<int> writersLeft{kWriters};
  runTogether(kWriters + kReaders, [&](int index) {
    if (index < kWriters) {
      for (int i = 0; i < kPerWriter; ++i) {
        auto done = store::incrementDownloadCount(*database_, paths[(index + i) % paths.size()]);
        if (!done) ADD_FAILURE() << done.error().message;
      }
      --writersLeft;
      return;
    }
    // Each reader sees every count only ever rise, and never fails.
    std::vector<std::int64_t> last(paths.size(), 0);
    while (writersLeft.load() > 0) {
      for (std::size_t p = 0; p < paths.size(); ++p) {
        auto count = store::lookupDownloadCount(*database_, paths[p]);
        if (!count) {
          ADD_FAILURE() << count.error().message;
          return;
        }
        EXPECT_GE(*count, last[p]);
        last[p] = *count;
      }
    }
  });
  std::int64_t total = 0;
  for (const auto& path : paths) total += countOf(path);
  EXPECT_EQ(total, kWriters * kPerWriter);
  EXPECT_EQ(countOf(paths[0]), kWriters * kPerWriter / 2 + (kWriters * kPerWriter) % 2);
  RawConnection raw(path_);
  EXPECT_EQ(raw.query("PRAGMA integrity_check"), "ok");
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

TEST_F(StoreTest, ManyThreadsOnManyPathsGiveExactTotals) {
  constexpr int kThreads = 32;
  constexpr int kPerThread = 150;
  constexpr int kPaths = 13;
  auto pathOf = [](int thread, int i) { return "/download/p" + std::to_string((thread * 7 + i * 3) % kPaths); };
  std::map<std::string, std::int64_t> want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) ++want[pathOf(t, i)];
  runTogether(kThreads, [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (auto done = store::incrementDownloadCount(*database_, pathOf(t, i)); !done) {
        ADD_FAILURE() << done.error().message;
        return;
      }
    }
  });
  for (const auto& [path, count] : want) {
    SCOPED_TRACE(path);
    EXPECT_EQ(countOf(path), count);
  }
  RawConnection raw(path_);
  EXPECT_EQ(raw.query("SELECT count(*) FROM downloads"), std::to_string(kPaths));
  EXPECT_EQ(raw.query("PRAGMA integrity_check"), "ok");
}

// Lets increments queue up in a known order behind a write lock held by a
// connection of the test's own: the first caller's commit waits for the lock,
// and every increment added after it waits for the next commit.
class QueueBehindLock {
 public:
  QueueBehindLock(store::Database& database, const std::string& file) : database_(database), raw_(file) {
    raw_.exec("BEGIN EXCLUSIVE");
    // Two callers: once one of them is queued, the other's commit is waiting.
    add("/download/lead");
    add("/download/lead", false);
    waitQueued(1);
  }
  ~QueueBehindLock() { release(); }

  // Starts one more caller of `path` and waits until it is queued; its index
  // in results() is the order of the calls to add().
  void add(const std::string& path, bool wait = true) {
    auto slot = std::make_shared<std::string>();
    results_.push_back(slot);
    threads_.emplace_back([this, path, slot] {
      auto done = database_.increment(path);
      *slot = done ? "ok" : done.error().message;
    });
    if (wait) waitQueued(threads_.size() - 1);
  }

  // Lets the lock go and waits for every caller.
  void release() {
    if (released_) return;
    released_ = true;
    raw_.exec("ROLLBACK");
    for (auto& thread : threads_) thread.join();
  }

  // "ok" or the error text of each added caller, after release().
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (std::size_t i = 2; i < results_.size(); ++i) out.push_back(*results_[i]);
    return out;
  }

 private:
  void waitQueued(std::size_t n) {
    auto deadline = Clock::now() + std::chrono::seconds(4);
    while (database_.queuedCount() != n && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(database_.queuedCount(), n);
  }

  store::Database& database_;
  RawConnection raw_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<std::string>> results_;
  bool released_ = false;
};

TEST_F(StoreTest, OneCommitCarriesTheSamePathSeveralTimes) {
  const std::vector<std::string> paths = {"/download/a", "/download/b", "/download/a", "/download/c",
                                          "/download/a", "/download/b", "/download/new"};
  increment("/download/a");
  {
    QueueBehindLock queue(*database_, path_);
    for (const auto& path : paths) queue.add(path);
    queue.release();
    for (const auto& result : queue.results()) EXPECT_EQ(result, "ok");
  }
  EXPECT_EQ(countOf("/download/a"), 4);
  EXPECT_EQ(countOf("/download/b"), 2);
  EXPECT_EQ(countOf("/download/c"), 1);
  EXPECT_EQ(countOf("/download/new"), 1);
  EXPECT_EQ(countOf("/download/lead"), 2);
}

// The commit below is under way on a connection to the old file when the file
// is renamed away; SQLite refuses its write, and it is tried again on the file
// that the heal creates at the path.
TEST_F(StoreTest, ACommitRefusedBecauseTheFileMovedIsTriedOnceMoreOnTheNewFile) {
  increment("/download/lead");
  {
    QueueBehindLock queue(*database_, path_);
    std::filesystem::rename(path_, dir_ / "old.db");
    queue.add("/download/after");
    queue.release();
    EXPECT_EQ(queue.results(), std::vector<std::string>{"ok"});
  }
  EXPECT_EQ(database_->healCount(), 1u);
  RawConnection now(path_);
  EXPECT_EQ(now.query("SELECT count FROM downloads WHERE path = '/download/lead'"), "2");
  EXPECT_EQ(now.query("SELECT count FROM downloads WHERE path = '/download/after'"), "1");
  RawConnection old(dir_ / "old.db");
  EXPECT_EQ(old.query("SELECT count FROM downloads WHERE path = '/download/lead'"), "1");
}

TEST(GroupCommit, AFailedCommitFailsExactlyTheIncrementsItCarried) {
  testing_support::TempDir dir;
  const std::string file = dir / "metadata.db";
  // Batches of at most four: the queue below commits as [lead q0 q1 q2] [q3 q4 q5 q6] [q7 q8 q9].
  store::Database database(file, store::Database::kLockTimeout, 4);
  ASSERT_TRUE(store::exec(database, store::createTableSQL));
  {
    RawConnection raw(file);
    raw.exec("CREATE TRIGGER poison BEFORE INSERT ON downloads WHEN NEW.path = '/download/poison' "
             "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END");
  }
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) paths.push_back(i == 5 ? "/download/poison" : "/download/q" + std::to_string(i));
  std::vector<std::string> results;
  {
    QueueBehindLock queue(database, file);
    for (const auto& path : paths) queue.add(path);
    queue.release();
    results = queue.results();
  }
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(paths[i]);
    const bool carriedWithPoison = i >= 3 && i <= 6;
    EXPECT_EQ(results[i], carriedWithPoison ? "poisoned row" : "ok");
    auto count = store::lookupDownloadCount(database, paths[i]);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, carriedWithPoison ? 0 : 1);
  }
  // The connection of the failed commit is fit for the next one.
  EXPECT_TRUE(database.increment("/download/q3"));
  EXPECT_EQ(store::lookupDownloadCount(database, "/download/q3").value_or(-1), 1);
  RawConnection raw(file);
  EXPECT_EQ(raw.query("PRAGMA integrity_check"), "ok");
}

TEST(GroupCommit, CountsMatchTheSuccessfulCallsWhileAnOutsideLockComesAndGoes) {
  testing_support::TempDir dir;
  const std::string file = dir / "metadata.db";
  store::Database database(file, std::chrono::milliseconds(100));
  ASSERT_TRUE(store::exec(database, store::createTableSQL));
  constexpr int kThreads = 16;
  constexpr int kPaths = 5;
  constexpr int kCycles = 4;
  // On a loaded machine a round may pass without any caller running out of
  // time; more rounds follow then, up to this many.
  constexpr int kMaxCycles = 40;
  // The callers run through a few rounds of the lock held longer than their
  // timeout, then let go.
  std::atomic<int> cycles{0};
  std::atomic<bool> finished{false};
  std::atomic<int> failed{0};
  std::atomic<bool> locked{false};
  // Set while the test's connection asks for the lock: under a steady stream of
  // commits its busy handler, which polls, might not get it within its timeout.
  std::atomic<bool> wantLock{true};
  std::thread locker([&] {
    RawConnection raw(file);
    raw.exec("PRAGMA busy_timeout=5000");
    while (cycles.load() < kCycles || (failed.load() == 0 && cycles.load() < kMaxCycles)) {
      wantLock = true;
      raw.exec("BEGIN EXCLUSIVE");
      wantLock = false;
      locked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(130));
      raw.exec("ROLLBACK");
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      ++cycles;
    }
    finished = true;
  });
  while (!locked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::atomic<int>> succeeded(kPaths);
  runTogether(kThreads, [&](int t) {
    for (int i = 0; !finished.load(); ++i) {
      while (wantLock.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int p = (t + i) % kPaths;
      auto done = database.increment("/download/" + std::to_string(p));
      if (done) {
        ++succeeded[p];
      } else {
        EXPECT_EQ(done.error().message, "database is locked");
        ++failed;
      }
    }
  });
  locker.join();
  EXPECT_GT(failed.load(), 0);
  int total = 0;
  for (const auto& n : succeeded) total += n.load();
  EXPECT_GT(total, 0);
  for (int p = 0; p < kPaths; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(store::lookupDownloadCount(database, "/download/" + std::to_string(p)).value_or(-1),
              succeeded[p].load());
  }
  RawConnection raw(file);
  EXPECT_EQ(raw.query("PRAGMA integrity_check"), "ok");
}

TEST_F(StoreTest, AnIncrementQueuedBehindAWaitingCommitWaitsFiveSecondsInAll) {
  increment("/download/x");
  RawConnection other(path_);
  other.exec("BEGIN EXCLUSIVE");
  std::thread first([&] {
    auto done = store::incrementDownloadCount(*database_, "/download/x");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "database is locked");
  });
  // By now the first caller's commit waits for the lock; the second queues behind it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto start = Clock::now();
  auto done = store::incrementDownloadCount(*database_, "/download/x");
  auto waited = Clock::now() - start;
  first.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "database is locked");
  // The expected wait is 5 s; the bounds only catch a wait that starts over
  // behind the first commit (about 9 s) or one that gives up early.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(8));
  other.exec("ROLLBACK");
  EXPECT_EQ(countOf("/download/x"), 1);
}

}  // namespace
