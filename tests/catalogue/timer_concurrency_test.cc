// One-shot timers: firing on a thread of their own, stop semantics, overlapping
// actions, and thread hygiene over many bursts.
#include "catalogue/timer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace catalogue {
namespace {

using namespace std::chrono_literals;

std::size_t threadsOfProcess() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

TEST(OneShotTimer, RunsTheActionOnceOnAThreadOfItsOwn) {
  TimerThreads timers;
  std::promise<std::thread::id> ran;
  auto timer = timers.start(10ms, [&] { ran.set_value(std::this_thread::get_id()); });
  ASSERT_TRUE(timer.has_value());
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  EXPECT_FALSE((*timer)->stop());  // it has fired: nothing left to cancel
}

TEST(OneShotTimer, StopBeforeTheDeadlineCancelsTheAction) {
  std::atomic<int> runs = 0;
  {
    TimerThreads timers;
    auto timer = timers.start(200ms, [&] { ++runs; });
    ASSERT_TRUE(timer.has_value());
    EXPECT_TRUE((*timer)->stop());
    EXPECT_FALSE((*timer)->stop());
  }  // the destructor waits for the timer's thread, which must not run the action
  EXPECT_EQ(runs.load(), 0);
}

TEST(OneShotTimer, StopNeverWaitsForARunningActionAndOverlappingActionsBothFinish) {
  std::promise<void> firstStarted, release, secondDone;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished = 0;
  TimerThreads timers;  // after what the actions use: its destructor waits for them
  auto first = timers.start(0ms, [&] {
    firstStarted.set_value();
    released.wait();
    ++finished;
  });
  ASSERT_TRUE(first.has_value());
  firstStarted.get_future().wait();
  EXPECT_FALSE((*first)->stop());  // returns at once although the action is blocked

  auto second = timers.start(0ms, [&] {
    ++finished;
    secondDone.set_value();
  });
  ASSERT_TRUE(second.has_value());
  secondDone.get_future().wait();  // ran beside the first, which is still blocked
  EXPECT_EQ(finished.load(), 1);
  release.set_value();
  // The destructor of `timers` waits for the first to end.
}

TEST(TimerThreads, DestructorWaitsForTimersThatWereNotStopped) {
  std::atomic<bool> ran = false;
  {
    TimerThreads timers;
    ASSERT_TRUE(timers.start(20ms, [&] { ran = true; }).has_value());
  }
  EXPECT_TRUE(ran.load());
}

TEST(TimerThreads, AThousandBurstsLeaveNoThreadsBehind) {
  std::atomic<int> runs = 0;
  {
    // The first thread may start helpers that stay (a sanitizer's, say).
    TimerThreads warmUp;
    ASSERT_TRUE(warmUp.start(0ms, [] {}).has_value());
  }
  // A thread of an earlier test (or of the warm-up) may still be ending: take
  // the baseline once the count has held for a while.
  std::size_t before = threadsOfProcess();
  for (int steady = 0, i = 0; steady < 20 && i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    const std::size_t now = threadsOfProcess();
    steady = now == before ? steady + 1 : 0;
    before = now;
  }
  {
    TimerThreads timers;
    std::shared_ptr<OneShotTimer> current;
    for (int i = 0; i < 1000; ++i) {
      if (current) current->stop();
      // Every tenth burst lets its timer fire, as a quiet period would.
      auto started = timers.start(i % 10 == 9 ? 0ms : 1h, [&] { ++runs; });
      ASSERT_TRUE(started.has_value());
      current = *started;
      while (i % 10 == 9 && runs.load() < (i + 1) / 10) std::this_thread::sleep_for(1ms);
      // Ended threads are joined at each start, so only a handful stay.
      EXPECT_LT(timers.threadCount(), 200u) << "at burst " << i;
    }
    current->stop();
  }
  EXPECT_EQ(runs.load(), 100);
  for (int i = 0; i < 500 && threadsOfProcess() > before; ++i) std::this_thread::sleep_for(10ms);
  // Not one timer thread is left; a thread of the process that ends meanwhile
  // only lowers the count.
  EXPECT_LE(threadsOfProcess(), before);
}

}  // namespace
}  // namespace catalogue
