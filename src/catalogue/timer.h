// One-shot timers whose actions run on threads of their own.
//
//   catalogue::TimerThreads timers;
//   auto timer = timers.start(2s, [] { rescan(); });   // expected<shared_ptr<OneShotTimer>, Error>
//   (*timer)->stop();   // cancels it if it has not fired; never waits for the action
//
// TimerThreads owns the threads: each start() first joins the threads of
// timers that have ended (fired and finished, or stopped), so a long run of
// bursts keeps only the live ones. Its destructor waits for every thread, so a
// timer that was not stopped still fires before it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "catalogue/walk.h"

namespace catalogue {

class OneShotTimer {
 public:
  // Cancels the action if it has not started yet; true when this call did so.
  // Never waits: an action that has started runs to its end.
  bool stop();

 private:
  friend class TimerThreads;
  enum class State { pending, stopped, fired };

  void run(std::chrono::steady_clock::time_point deadline, std::function<void()>& action);

  std::mutex mutex_;
  std::condition_variable stopped_;
  State state_ = State::pending;
  bool finished_ = false;  // the thread has nothing left to do (under mutex_)
};

class TimerThreads {
 public:
  TimerThreads() = default;
  ~TimerThreads();
  TimerThreads(const TimerThreads&) = delete;
  TimerThreads& operator=(const TimerThreads&) = delete;

  // Runs `action` on a new thread once `delay` has passed, unless the returned
  // timer is stopped first. Fails only when no thread can be made. Safe from
  // any thread.
  [[nodiscard]] std::expected<std::shared_ptr<OneShotTimer>, Error> start(std::chrono::nanoseconds delay, std::function<void()> action);

  // Threads not yet joined (live timers plus ended ones awaiting the next start).
  [[nodiscard]] std::size_t threadCount();

 private:
  struct Entry {
    std::shared_ptr<OneShotTimer> timer;
    std::thread thread;
  };
  void joinEnded();

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace catalogue
