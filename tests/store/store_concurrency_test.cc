#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store_fixture.h"

namespace {

using store_testing::RawConnection;
using store_testing::StoreTest;

// Starts `count` threads running `body(index)` released together, and joins them.
template <typename Body>
void runTogether(int count, Body body) {
  std::barrier start(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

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

TEST(WriteTurn, AWriterThatGivesUpLeavesTheQueue) {
  testing_support::TempDir dir;
  store::Database database(dir / "metadata.db", std::chrono::milliseconds(200));
  std::optional<store::Database::WriteTurn> held;
  {
    auto turn = database.takeWriteTurn();
    ASSERT_TRUE(turn);
    held.emplace(std::move(*turn));
  }
  std::thread waiter([&] {
    auto turn = database.takeWriteTurn();
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().message, "database is locked");
  });
  waiter.join();
  held.reset();
  // Had the waiter's place stayed at the head of the queue, no writer would
  // ever get a turn again.
  for (int i = 0; i < 3; ++i) {
    std::thread next([&] { EXPECT_TRUE(database.takeWriteTurn()); });
    next.join();
  }
}

}  // namespace
