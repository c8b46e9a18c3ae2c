#include "http/handler_pool.h"

#include <pthread.h>
#include <signal.h>

namespace http {

HandlerPool::~HandlerPool() {
  std::list<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    joinRetired(lock);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::unique_lock lock(mutex_);
  joinRetired(lock);
}

void HandlerPool::run(Job job) {
  std::unique_lock lock(mutex_);
  joinRetired(lock);
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(job));
    wake_.notify_one();
    return;
  }
  queue_.push_back(std::move(job));
  threads_.emplace_front();
  auto self = threads_.begin();
  *self = std::thread([this, self] { workerLoop(self); });
}

std::size_t HandlerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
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

void HandlerPool::workerLoop(std::list<std::thread>::iterator self) {
  // A write to a peer that has gone away raises SIGPIPE on the writing thread;
  // sendfile(2) has no flag to suppress it. Blocked here, it stays pending and
  // the writer collects it (see the connection's send path).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures go before the thread counts as idle
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    bool woken = wake_.wait_for(lock, kIdleRetirement, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken && !stopping_) {
      // Retire: hand our own thread object to the next caller to join.
      retired_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

}  // namespace http
