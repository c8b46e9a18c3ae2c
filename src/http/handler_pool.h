// HandlerPool: the threads on which connections are read and answered, so
// that a handler that blocks (a lock wait, a disk read, a slow client) holds
// one of these threads and never a thread that others wait on.
//
//   HandlerPool pool;
//   pool.watch(std::move(item));   // item->onReadable() runs on a pool thread
//                                  // whenever its descriptor has bytes
//
// Each watched item is taken by one thread at a time. Items are dealt out to a
// few groups (one per processor), each an epoll set with threads of its own:
// threads with nothing to do wait together for the next readable item of
// their group, so a busy thread goes straight on to the next one that is
// ready, and the groups do not contend with each other. A group grows: when
// no thread of a group has been left waiting and none of them has taken an
// item for kStallCheck (they are all held up, by handlers that block), a
// watchdog starts one more, so a thread that blocks holds up a readable item
// no longer than that; a burst of quick items starts no threads. A thread
// that has waited for kIdleRetirement with others of its group waiting beside
// it ends. The destructor waits for
// running items and then destroys every watched item.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

// What the pool watches: a descriptor and what to do when it is readable.
class Watched {
 public:
  virtual ~Watched() = default;
  [[nodiscard]] virtual int descriptor() const = 0;
  // Runs on a pool thread once the descriptor is readable or hung up: does
  // what can be done without waiting. True to be watched again, false to be
  // destroyed.
  [[nodiscard]] virtual bool onReadable() = 0;

 private:
  friend class HandlerPool;
  Watched* prev_ = nullptr;  // every watched item, for the pool's destructor
  Watched* next_ = nullptr;
  unsigned group_ = 0;
};

class HandlerPool {
 public:
  static constexpr std::chrono::seconds kIdleRetirement{60};
  static constexpr std::chrono::microseconds kStallCheck{1000};

  HandlerPool();
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Watches `item` until its onReadable() gives false; it is served as soon
  // as its descriptor is readable (at once when bytes are already there).
  void watch(std::unique_ptr<Watched> item);

  // Threads alive now, idle or busy.
  [[nodiscard]] std::size_t threadCount() const;

 private:
  struct Group {
    int epoll = -1;
    std::atomic<int> waiting{0};       // threads waiting for a readable item of the group
    std::atomic<std::uint64_t> taken{0};  // items taken so far
    std::uint64_t takenAtLastCheck = 0;   // the watchdog's
    bool started = false;              // guarded by mutex_
  };

  void workerLoop(std::list<std::thread>::iterator self, Group& group);
  void watchdogLoop();
  void wakeWatchdog();
  void startThread(Group& group);
  void rearm(Watched* item);
  void forget(Watched* item);
  void joinRetired(std::unique_lock<std::mutex>& lock);

  std::vector<std::unique_ptr<Group>> groups_;
  std::atomic<unsigned> nextGroup_{0};
  int stopEvent_ = -1;  // an eventfd that wakes every thread when the pool ends
  std::atomic<bool> stopping_{false};
  std::atomic<bool> watchdogWanted_{false};  // some group has no thread waiting
  mutable std::mutex mutex_;  // guards what follows and Group::started
  std::condition_variable watchdogWake_;
  std::thread watchdog_;
  std::list<std::thread> threads_;
  std::vector<std::thread> retired_;  // ended threads not joined yet
  Watched* items_ = nullptr;
};

}  // namespace http
