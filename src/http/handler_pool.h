// HandlerPool: the threads on which connections are read and answered, so
// that a handler that blocks (a lock wait, a disk read) holds one of these
// threads and never a thread that others wait on.
//
//   HandlerPool pool;
//   pool.watch(std::move(item));   // item->onReady() runs on a pool thread
//                                  // whenever its descriptor is ready for
//                                  // what the item last asked for
//
// Each watched item is taken by one thread at a time. Items are dealt out to a
// few groups (up to one per processor), each an epoll set with threads of its
// own: threads with nothing to do wait together for the next readable item of
// their group, so a busy thread goes straight on to the next one that is
// ready, and the groups do not contend with each other. A group's lone thread
// A thread that waits with none of its group's
// others waiting takes every item its set has ready in one wait and lines up
// those it does not serve first in the group's ready queue; every thread of
// the group takes from that queue before it waits again, so one wait serves
// several items under load. It takes one item per wait instead while the
// group has been held up (see below) within kBatchQuiet: its handlers block,
// and an item lined up behind one of them would wait for the watchdog while
// another thread of the group might have taken it. So does a thread whose last
// item went on to wait for room to write: the items ready beside it are
// likely big bodies too, each a long send, and one lined up behind the others
// would have its socket run dry meanwhile. Only as many groups
// are in use as the load needs: a thread that sleeps between items costs a
// wake-up for each (an idle processor woken, on the sender's time too), so
// items share few busy threads rather than many idle ones. The watchdog
// counts the busy threads of the groups in use and takes more groups when
// they are nearly all busy, one fewer when the others would have room; an
// item goes to the group its place in the deal names among those in use when
// it next waits for bytes. A group grows: when
// no thread of a group has been left waiting, or items wait in its ready
// queue, and none of its threads has taken an item for kStallCheck (they are
// all held up, by handlers that block), a watchdog takes the group's next
// ready item, queued or in the set, if there is one, and starts a thread for
// it (or, when a thread of the group waits in the set, hands the queued items
// back to the set, where it takes them), so a thread that blocks holds up a
// ready item no longer than that; a burst of quick items starts no threads. A thread
// that has waited for kIdleRetirement with others of its group waiting beside
// it ends. The destructor waits for
// running items and then destroys every watched item.
//
// An item that waits to write (a client slow to take a response) holds no
// thread either: it waits in its group's set for the socket to be writable.
// When the kernel reports room but a send still takes nothing (it is short of
// socket memory, with thousands of full sockets), waiting on that report
// again would wake at once, over and over; such an item waits instead in the
// pool's event loop, an edge-triggered epoll set watched by one thread, for
// the socket's next real change (an acknowledgement that frees its buffer),
// and then goes back to its group. A change may never come (nothing of the
// socket's is in flight to be acknowledged), so an item that waits there is
// also tried again after kParkedRetry.
//
// When descriptors run low the pool can close items that wait for their
// client with nothing in progress (reclaim()): idle ones first, the longest
// idle first, then those in the middle of a request, the oldest first. An
// item busy on a thread, or waiting to send the rest of a response, is never
// among them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace http {

// What the pool watches: a descriptor and what to do when it is ready.
class Watched {
 public:
  // What an item waits for next.
  enum class Next {
    kRead,   // bytes to read (or the peer hanging up)
    kWrite,  // room to write
    kEnd,    // nothing: destroy the item
  };

  // What an item that waits for bytes is doing, for the reclaim.
  enum class Idle : std::uint8_t {
    kNo,              // must not be closed (it waits for the rest of something it must finish)
    kBetweenRequests, // an idle keep-alive connection: no request bytes pending
    kPartRequest,     // it has sent part of a request head, or nothing yet
  };
  struct Idleness {
    Idle kind = Idle::kNo;
    std::int64_t since = 0;  // steady-clock nanoseconds: idle since, or the request began
  };

  virtual ~Watched() = default;
  [[nodiscard]] virtual int descriptor() const = 0;
  // Runs on a pool thread once the descriptor is ready for what the item last
  // asked for (at first: readable), or hung up: does what can be done without
  // waiting, and says what to wait for next.
  [[nodiscard]] virtual Next onReady() = 0;
  // After onReady() asked for kRead (and once before the first call): what
  // the item is doing while it waits.
  [[nodiscard]] virtual Idleness idleness() const { return {}; }

 private:
  friend class HandlerPool;
  // Where an item stands with the event loop; see HandlerPool::waitForEdge.
  enum Edge : int { kOwned, kWaiting, kEdgeSeen };
  // Whether the reclaim may take the item: kBusy while a thread has it or it
  // must not be cut; kClosing once the reclaim took it.
  enum Activity : std::uint8_t { kBusy, kIdle, kPartial, kClosing };

  Watched* prev_ = nullptr;  // every watched item, for the pool's destructor
  Watched* next_ = nullptr;
  unsigned place_ = 0;  // in the deal: its group is place_ % (groups in use)
  unsigned group_ = 0;  // the group whose set it is in; changed only by its thread
  bool inEventLoop_ = false;  // registered in the event loop's set; the owning thread's
  // Ever registered there: the loop may still hold an event naming the item,
  // taken before it left the set, so only the loop may destroy it.
  bool knownToLoop_ = false;
  std::atomic<int> edge_{kOwned};
  std::atomic<std::uint8_t> activity_{kBusy};
  std::atomic<std::int64_t> since_{0};
};

// What one reclaim closed.
struct Reclaimed {
  std::size_t idle = 0;     // idle keep-alive connections
  std::size_t partial = 0;  // connections in the middle of a request head
};

class HandlerPool {
 public:
  static constexpr std::chrono::seconds kIdleRetirement{5};
  static constexpr std::chrono::microseconds kStallCheck{1000};
  // How long after the watchdog last found a group held up its threads take
  // one item per wait.
  static constexpr std::chrono::milliseconds kBatchQuiet{100};
  // How long an item waits in the event loop at most before it is tried again.
  static constexpr std::chrono::milliseconds kParkedRetry{1000};
  // The watchdog starts no thread past max(kMinMaxThreads, kMaxThreadsPerProcessor
  // x processors): a flood of handlers that all block (counts waiting for one
  // commit) then waits for threads instead of taking all the system has.
  static constexpr std::size_t kMinMaxThreads = 512;
  static constexpr std::size_t kMaxThreadsPerProcessor = 16;

  HandlerPool();
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Watches `item` until its onReadable() gives false; it is served as soon
  // as its descriptor is readable (at once when bytes are already there).
  void watch(std::unique_ptr<Watched> item);

  // Threads alive now, idle or busy.
  [[nodiscard]] std::size_t threadCount() const;
  // Groups new and re-armed items are dealt to now; one when the pool is idle.
  [[nodiscard]] unsigned groupsInUse() const { return active_.load(); }

  // Closes up to `wanted` items that wait with nothing in progress, idle ones
  // first (the longest idle first), then those in the middle of a request
  // (the oldest first). Their descriptors are closed by pool threads moments
  // later. Safe from any thread.
  Reclaimed reclaim(std::size_t wanted);
  // Items the reclaim took whose descriptors are not closed yet.
  [[nodiscard]] std::int64_t closing() const { return closing_.load(); }

 private:
  // An item taken from a group's set, and what the set reported for it.
  struct Ready {
    Watched* item = nullptr;
    std::uint32_t events = 0;
  };
  struct Group {
    int epoll = -1;
    // Items taken from the set that no thread has taken yet, oldest first
    // from `readyHead`; guarded by readyMutex.
    std::mutex readyMutex;
    std::vector<Ready> ready;
    std::size_t readyHead = 0;
    std::atomic<std::size_t> queued{0};  // ready.size() - readyHead
    std::atomic<int> threads{0};       // threads of the group alive
    std::atomic<int> waiting{0};       // threads waiting for a readable item of the group
    std::atomic<std::uint64_t> taken{0};  // items taken so far
    std::uint64_t takenAtLastCheck = 0;   // the watchdog's
    // Steady-clock nanoseconds when the watchdog last found the group held up.
    std::atomic<std::int64_t> heldUpAt{std::numeric_limits<std::int64_t>::min() / 2};
    std::atomic<bool> started{false};  // set with mutex_ held
  };

  // Groups in use: the first `active_` of groups_.
  [[nodiscard]] unsigned homeOf(const Watched* item) const;
  // Watches `item` for bytes again, in the set of the group it belongs to now.
  void awaitBytes(Watched* item);
  // The watchdog's look at how busy the groups in use were over a window of
  // kLoadWindow checks (`busy`: their busy threads, summed over the checks);
  // called with mutex_ held.
  void adjustActive(std::size_t busy);
  // Lines items taken from the set up in the group's ready queue.
  static void enqueue(Group& group, const Ready* items, std::size_t n);
  // The oldest item of the group's ready queue; false when there is none.
  [[nodiscard]] static bool dequeue(Group& group, Ready& out);
  // What `item` waited for when the set reported `events`, to watch it for again.
  [[nodiscard]] static std::uint32_t armedFor(std::uint32_t events);
  // `first`, when not null, is an item taken for the new thread to serve first.
  void workerLoop(std::list<std::thread>::iterator self, Group& group, Watched* first);
  // Runs `item` and puts it where it waits next (or destroys it); true when
  // it waits to write the rest of a response.
  bool serve(Watched* item);
  void watchdogLoop();
  void wakeWatchdog();
  // False when the system refused a thread.
  bool startThread(Group& group, Watched* first = nullptr);
  void rearm(Watched* item, std::uint32_t events);
  // Publishes what `item` does while it waits for bytes.
  static void settle(Watched* item);
  // Takes `item` for a thread; false when the reclaim has taken it.
  static bool claim(Watched* item);
  void forget(Watched* item);
  void joinRetired(std::unique_lock<std::mutex>& lock);
  // Parks `item` in the event loop until its socket changes; false when a
  // change came while the item was being served, so it must be tried again now.
  bool waitForEdge(Watched* item);
  void leaveEventLoop(Watched* item);
  // Hands `item` back to its group if it waits in the event loop; else, for
  // a real change of its socket, notes that one came.
  void handEdge(Watched* item, bool change);
  void eventLoop();

  const std::size_t maxThreads_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::atomic<unsigned> nextPlace_{0};
  std::atomic<unsigned> active_{1};  // groups in use, at least one
  int stopEvent_ = -1;  // an eventfd that wakes every thread when the pool ends
  std::atomic<bool> stopping_{false};
  std::atomic<bool> watchdogWanted_{false};  // some group has no thread waiting
  mutable std::mutex mutex_;  // guards what follows and the start of groups
  std::condition_variable watchdogWake_;
  std::thread watchdog_;
  std::atomic<bool> watchdogStarted_{false};
  std::list<std::thread> threads_;
  std::vector<std::thread> retired_;  // ended threads not joined yet
  std::mutex itemsMutex_;  // guards the list of watched items
  Watched* items_ = nullptr;
  std::atomic<std::int64_t> closing_{0};

  int loopEpoll_ = -1;  // the event loop's edge-triggered set
  int loopWake_ = -1;   // an eventfd in it: stop, or items to destroy
  std::thread loop_;    // started with the first item that needs it; guarded by mutex_
  std::mutex graveyardMutex_;
  // Items forgotten while registered in the loop: the loop destroys them,
  // once it can no longer hold an event that names them.
  std::vector<Watched*> graveyard_;
  // Every item ever registered in the event loop and not destroyed yet, for
  // the loop's retry of those that wait; guarded by graveyardMutex_.
  std::unordered_set<Watched*> loopItems_;
};

}  // namespace http
