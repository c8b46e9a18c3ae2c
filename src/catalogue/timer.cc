/*
 * Each timer is a thread waiting on a condition variable until its deadline or a stop, whichever
 * first moves the mutex-guarded state out of pending. The thread shares ownership of its timer and
 * marks it finished last; the next start() joins threads so marked, the destructor those that
 * remain.
 */
#include "catalogue/timer.h"

#include <system_error>
#include <utility>

namespace catalogue {

bool OneShotTimer::stop() {
  std::lock_guard lock(mutex_);
  if (state_ != State::pending) return false;
  state_ = State::stopped;
  stopped_.notify_all();
  return true;
}

void OneShotTimer::run(std::chrono::steady_clock::time_point deadline, std::function<void()>& action) {
  bool fire = false;
  {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wakeups and a stop() made before the wait began.
    stopped_.wait_until(lock, deadline, [this] { return state_ != State::pending; });
    if (state_ == State::pending) {
      state_ = State::fired;
      fire = true;
    }
  }
  // Runs without the mutex, so a stop() meanwhile returns false at once.
  if (fire) action();
  // Drop the action's captures here, before the thread counts as ended.
  action = nullptr;
  std::lock_guard lock(mutex_);
  finished_ = true;
}

TimerThreads::~TimerThreads() {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) entry.thread.join();
}

std::expected<std::shared_ptr<OneShotTimer>, Error> TimerThreads::start(std::chrono::nanoseconds delay,
                                                                        std::function<void()> action) {
  auto timer = std::make_shared<OneShotTimer>();
  // Taken before the lock and the joins, so time spent there does not lengthen the delay.
  const auto deadline = std::chrono::steady_clock::now() + delay;
  std::lock_guard lock(mutex_);
  joinEnded();
  try {
    std::thread thread([timer, deadline, action = std::move(action)]() mutable { timer->run(deadline, action); });
    entries_.push_back(Entry{timer, std::move(thread)});
  } catch (const std::system_error& failure) {
    return std::unexpected(Error{"timer thread: " + failure.code().message(), failure.code().value()});
  }
  return timer;
}

std::size_t TimerThreads::threadCount() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TimerThreads::joinEnded() {
  std::erase_if(entries_, [](Entry& entry) {
    bool ended;
    {
      std::lock_guard lock(entry.timer->mutex_);
      // True means the action has returned and its captures are gone.
      ended = entry.timer->finished_;
    }
    // An ended thread only has to return from its lambda: the join is immediate.
    if (ended) entry.thread.join();
    return ended;
  });
}

}  // namespace catalogue
