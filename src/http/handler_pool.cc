#include "http/handler_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace http {

HandlerPool::~HandlerPool() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    joinRetired(lock);
    for (auto& w : workers_) threads.push_back(std::move(w.thread));
  }
  for (auto& t : threads) t.join();
  std::unique_lock lock(mutex_);
  joinRetired(lock);
}

void HandlerPool::run(Job job) {
  std::unique_lock lock(mutex_);
  if (!retired_.empty()) joinRetired(lock);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    w->wake.notify_one();
    return;
  }
  workers_.emplace_front();
  auto self = workers_.begin();
  self->job = std::move(job);
  self->thread = std::thread([this, self] { workerLoop(self); });
}

std::size_t HandlerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void HandlerPool::joinRetired(std::unique_lock<std::mutex>& lock) {
  while (!retired_.empty()) {
    std::vector<std::thread> done;
    done.swap(retired_);
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
}

void HandlerPool::workerLoop(WorkerList::iterator self) {
  // A write to a peer that has gone away raises SIGPIPE on the writing thread;
  // sendfile(2) has no flag to suppress it. Blocked here, it stays pending and
  // the writer collects it (see the connection's send path).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::unique_lock lock(mutex_);
  for (;;) {
    if (self->job) {
      Job job = std::move(self->job);
      self->job = nullptr;
      lock.unlock();
      job();
      job = nullptr;  // its captures go before the thread counts as idle
      lock.lock();
      continue;
    }
    if (stopping_) return;
    idle_.push_back(&*self);
    bool woken = self->wake.wait_for(lock, kIdleRetirement, [&] { return stopping_ || self->job != nullptr; });
    if (self->job == nullptr) {
      // Still listed as idle: no job can be given to this thread any more once it leaves the list.
      idle_.erase(std::find(idle_.begin(), idle_.end(), &*self));
    }
    if (!woken && !stopping_) {
      // Retire: hand our own thread object to the next caller to join.
      retired_.push_back(std::move(self->thread));
      workers_.erase(self);
      return;
    }
  }
}

}  // namespace http
