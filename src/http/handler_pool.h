// HandlerPool: threads on which request handlers run, so that a handler that
// blocks (a lock wait, a disk read, a slow client) holds one of these threads
// and never an event-loop thread.
//
//   HandlerPool pool;
//   pool.run([] { handler(w, request); });
//
// The pool grows: a job goes to an idle thread when there is one and to a new
// thread otherwise, so running jobs never wait for each other. Idle threads
// wait each on a signal of their own, and the one idle most recently is woken
// first. A thread that has been idle for kIdleRetirement ends. The destructor
// waits for running jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class HandlerPool {
 public:
  using Job = std::move_only_function<void()>;
  static constexpr std::chrono::seconds kIdleRetirement{60};

  HandlerPool() = default;
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `job` on a pool thread; never blocks for another job.
  void run(Job job);

  // Threads alive now, idle or busy.
  [[nodiscard]] std::size_t threadCount() const;

 private:
  struct Worker {
    std::condition_variable wake;
    Job job;  // set by run() while the worker is idle
    std::thread thread;
  };
  using WorkerList = std::list<Worker>;

  void workerLoop(WorkerList::iterator self);
  void joinRetired(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  bool stopping_ = false;
  WorkerList workers_;
  std::vector<Worker*> idle_;         // waiting for a job, the latest last
  std::vector<std::thread> retired_;  // ended threads not joined yet
};

}  // namespace http
