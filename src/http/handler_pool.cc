#include "http/handler_pool.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>

#include "http/socket_send.h"

#if defined(__SANITIZE_THREAD__)
#define IMGSERVE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define IMGSERVE_THREAD_SANITIZER 1
#endif
#endif

namespace http {
namespace {

constexpr int kIdleMilliseconds =
    static_cast<int>(std::chrono::milliseconds(HandlerPool::kIdleRetirement).count());

// Each item is reported to one thread and then not again until it is handed back.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// Not EPOLLRDHUP: a client that has only shut its sending side would keep
// the item ready while its socket is full.
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLONESHOT;
// The event loop reports each change of a socket once.
constexpr std::uint32_t kEdgeEvents = EPOLLOUT | EPOLLET;

// Events the event loop takes per wake-up.
constexpr int kLoopBatch = 64;
// Ready items a thread takes per wait, when it takes more than one.
constexpr int kReadyBatch = 16;

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
constexpr std::int64_t kBatchQuietNanoseconds =
    std::chrono::duration_cast<std::chrono::nanoseconds>(HandlerPool::kBatchQuiet).count();

// Checks that find every group with a waiting thread before the watchdog
// sleeps until it is wanted again.
constexpr int kCalmChecks = 100;

// Groups of threads with an epoll set each; at most one per processor.
constexpr unsigned kMaxGroups = 16;

// The groups in use are weighed over this many checks of the watchdog.
constexpr std::size_t kLoadWindow = 16;
// Busy threads of the groups in use, in percent of the groups, on average
// over the window: past kGrowAt more groups are taken, aiming at kTargetBusy;
// one is left when the rest would be busy less than kShrinkAt. (A group's
// threads beyond its first are there for handlers that block.)
constexpr std::size_t kGrowAt = 90;
constexpr std::size_t kTargetBusy = 78;
constexpr std::size_t kShrinkAt = 60;

}  // namespace

HandlerPool::HandlerPool()
    : maxThreads_(std::max<std::size_t>(kMinMaxThreads, kMaxThreadsPerProcessor * std::thread::hardware_concurrency())) {
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxGroups);
  for (unsigned i = 0; i < count; ++i) {
    auto group = std::make_unique<Group>();
    group->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;  // level-triggered: stays readable for every thread
    event.data.ptr = nullptr;
    ::epoll_ctl(group->epoll, EPOLL_CTL_ADD, stopEvent_, &event);
    group->ready.reserve(4 * kReadyBatch);  // a queue that allocates nothing under a steady load
    groups_.push_back(std::move(group));
  }
  loopEpoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  loopWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;
  ::epoll_ctl(loopEpoll_, EPOLL_CTL_ADD, loopWake_, &wake);
}

HandlerPool::~HandlerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    watchdogWake_.notify_one();
  }
  if (watchdog_.joinable()) watchdog_.join();
  std::uint64_t one = 1;
  (void)!::write(stopEvent_, &one, sizeof one);
  (void)!::write(loopWake_, &one, sizeof one);
  std::list<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    joinRetired(lock);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::unique_lock lock(mutex_);
  joinRetired(lock);
  if (loop_.joinable()) {
    lock.unlock();
    loop_.join();
    lock.lock();
  }
  for (Watched* item : graveyard_) delete item;
  graveyard_.clear();
  loopItems_.clear();
  while (items_ != nullptr) {
    Watched* item = items_;
    items_ = item->next_;
    delete item;
  }
  for (auto& group : groups_) ::close(group->epoll);
  ::close(loopEpoll_);
  ::close(loopWake_);
  ::close(stopEvent_);
}

void HandlerPool::watch(std::unique_ptr<Watched> owned) {
  Watched* item = owned.release();
  item->place_ = nextPlace_.fetch_add(1, std::memory_order_relaxed);
  item->group_ = homeOf(item);
  Group& group = *groups_[item->group_];
  {
    std::lock_guard lock(itemsMutex_);
    item->next_ = items_;
    if (items_ != nullptr) items_->prev_ = item;
    items_ = item;
  }
  // Once every group in use has its threads, a new item takes no other lock.
  if (!group.started.load() || !watchdogStarted_.load()) {
    std::lock_guard lock(mutex_);
    if (!group.started.load()) {
      group.started.store(true);
      startThread(group);
    }
    if (!watchdog_.joinable()) {
      watchdog_ = std::thread([this] { watchdogLoop(); });
      watchdogStarted_.store(true);
    }
  }
  settle(item);
  epoll_event event{};
  event.events = kReadEvents;
  event.data.ptr = item;
  ::epoll_ctl(group.epoll, EPOLL_CTL_ADD, item->descriptor(), &event);
}

void HandlerPool::settle(Watched* item) {
  const Watched::Idleness idleness = item->idleness();
  item->since_.store(idleness.since, std::memory_order_relaxed);
  std::uint8_t activity = Watched::kBusy;
  if (idleness.kind == Watched::Idle::kBetweenRequests) activity = Watched::kIdle;
  if (idleness.kind == Watched::Idle::kPartRequest) activity = Watched::kPartial;
  item->activity_.store(activity);
}

bool HandlerPool::claim(Watched* item) {
  std::uint8_t state = item->activity_.load();
  while (state != Watched::kClosing) {
    if (item->activity_.compare_exchange_weak(state, Watched::kBusy)) return true;
  }
  return false;
}

Reclaimed HandlerPool::reclaim(std::size_t wanted) {
  Reclaimed done;
  if (wanted == 0) return done;
  std::lock_guard lock(itemsMutex_);  // keeps every listed item alive
  // (class, since, item): idle before partial, older before newer.
  std::vector<std::tuple<std::uint8_t, std::int64_t, Watched*>> candidates;
  for (Watched* item = items_; item != nullptr; item = item->next_) {
    const std::uint8_t state = item->activity_.load();
    if (state == Watched::kIdle || state == Watched::kPartial) {
      candidates.emplace_back(state, item->since_.load(std::memory_order_relaxed), item);
    }
  }
  const std::size_t n = std::min(wanted, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end());
  for (std::size_t i = 0; i < n; ++i) {
    auto [state, since, item] = candidates[i];
    std::uint8_t expected = state;
    closing_.fetch_add(1);  // before the thread that destroys it can count it off
    // Lost when bytes came meanwhile and a thread took the item.
    if (!item->activity_.compare_exchange_strong(expected, Watched::kClosing)) {
      closing_.fetch_sub(1);
      continue;
    }
    // The hang-up makes the item ready; the thread that takes it sees
    // kClosing and destroys it (closing the descriptor).
    ::shutdown(item->descriptor(), SHUT_RDWR);
    if (state == Watched::kIdle) ++done.idle;
    else ++done.partial;
  }
  return done;
}

std::size_t HandlerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

// Called with mutex_ held.
bool HandlerPool::startThread(Group& group, Watched* first) {
  threads_.emplace_front();
  auto self = threads_.begin();
  try {
    *self = std::thread([this, self, &group, first] { workerLoop(self, group, first); });
  } catch (const std::system_error&) {
    threads_.erase(self);  // the system has no thread to give: the group's own go on
    return false;
  }
  return true;
}

void HandlerPool::rearm(Watched* item, std::uint32_t events) {
  const int epoll = groups_[item->group_]->epoll;
  epoll_event event{};
  event.events = events;
  event.data.ptr = item;
#ifdef IMGSERVE_THREAD_SANITIZER
  // ThreadSanitizer sees the hand-over to the next thread through the epoll
  // set only on EPOLL_CTL_ADD; the same in two calls.
  ::epoll_ctl(epoll, EPOLL_CTL_DEL, item->descriptor(), nullptr);
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, item->descriptor(), &event);
#else
  ::epoll_ctl(epoll, EPOLL_CTL_MOD, item->descriptor(), &event);
#endif
}

std::uint32_t HandlerPool::armedFor(std::uint32_t events) {
  return (events & EPOLLOUT) != 0 ? kWriteEvents : kReadEvents;
}

void HandlerPool::enqueue(Group& group, const Ready* items, std::size_t n) {
  std::lock_guard lock(group.readyMutex);
  group.ready.insert(group.ready.end(), items, items + n);
  group.queued.fetch_add(n);
}

bool HandlerPool::dequeue(Group& group, Ready& out) {
  // A look without the lock: an item queued just after it is found by the
  // next look, or by the watchdog.
  if (group.queued.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(group.readyMutex);
  if (group.readyHead == group.ready.size()) return false;
  out = group.ready[group.readyHead++];
  if (group.readyHead == group.ready.size()) {
    group.ready.clear();
    group.readyHead = 0;
  }
  group.queued.fetch_sub(1);
  return true;
}

unsigned HandlerPool::homeOf(const Watched* item) const {
  return item->place_ % active_.load(std::memory_order_relaxed);
}

void HandlerPool::awaitBytes(Watched* item) {
  const unsigned home = homeOf(item);
  if (home == item->group_) {
    rearm(item, kReadEvents);
    return;
  }
  // The groups in use changed: the item moves to its group among them.
  ::epoll_ctl(groups_[item->group_]->epoll, EPOLL_CTL_DEL, item->descriptor(), nullptr);
  item->group_ = home;
  epoll_event event{};
  event.events = kReadEvents;
  event.data.ptr = item;
  ::epoll_ctl(groups_[home]->epoll, EPOLL_CTL_ADD, item->descriptor(), &event);
}

void HandlerPool::adjustActive(std::size_t busy) {
  const std::size_t active = active_.load(std::memory_order_relaxed);
  std::size_t next = active;
  // busy / kLoadWindow is how many threads of the groups in use were busy on average.
  if (busy * 100 >= kGrowAt * kLoadWindow * active && active < groups_.size()) {
    const std::size_t aimed = (busy * 100 + kTargetBusy * kLoadWindow - 1) / (kTargetBusy * kLoadWindow);
    next = std::min(groups_.size(), std::max(active + 1, aimed));
  } else if (active > 1 && busy * 100 < kShrinkAt * kLoadWindow * (active - 1)) {
    next = active - 1;
  }
  if (next == active) return;
  for (std::size_t i = active; i < next; ++i) {
    Group& group = *groups_[i];
    if (!group.started.load()) {
      group.started.store(true);
      startThread(group);
    }
  }
  active_.store(static_cast<unsigned>(next), std::memory_order_relaxed);
}

void HandlerPool::forget(Watched* item) {
  {
    std::lock_guard lock(itemsMutex_);
    if (item->prev_ != nullptr) item->prev_->next_ = item->next_;
    else items_ = item->next_;
    if (item->next_ != nullptr) item->next_->prev_ = item->prev_;
  }
  // Out of the set before the descriptor closes: a copy of the descriptor
  // elsewhere (a child between fork and exec) would keep it listed.
  ::epoll_ctl(groups_[item->group_]->epoll, EPOLL_CTL_DEL, item->descriptor(), nullptr);
  if (!item->knownToLoop_) {
    delete item;
    return;
  }
  // The event loop may hold an event naming the item from before it left the
  // set (also when it left it long ago, on its way back to reading: the loop
  // may not have got to that event yet): the loop destroys it after the events
  // it has taken.
  if (item->inEventLoop_) ::epoll_ctl(loopEpoll_, EPOLL_CTL_DEL, item->descriptor(), nullptr);
  {
    std::lock_guard lock(graveyardMutex_);
    graveyard_.push_back(item);
  }
  std::uint64_t one = 1;
  (void)!::write(loopWake_, &one, sizeof one);
}

void HandlerPool::leaveEventLoop(Watched* item) {
  if (!item->inEventLoop_) return;
  // An event the loop took before this still finds the item alive (forget
  // leaves its destruction to the loop) and owned.
  ::epoll_ctl(loopEpoll_, EPOLL_CTL_DEL, item->descriptor(), nullptr);
  item->inEventLoop_ = false;
  item->edge_.store(Watched::kOwned);
}

// The item's thread gives it up to the event loop. Until the state says
// kWaiting the item is this thread's, and an edge the loop sees meanwhile is
// only noted (kEdgeSeen); from kWaiting on, the loop's next edge hands it back
// to its group. So no change of the socket is lost between the send that took
// nothing and the wait.
bool HandlerPool::waitForEdge(Watched* item) {
  if (!item->inEventLoop_) {
    {
      std::lock_guard lock(mutex_);
      if (!loop_.joinable()) loop_ = std::thread([this] { eventLoop(); });
    }
    epoll_event event{};
    event.events = kEdgeEvents;
    event.data.ptr = item;
    if (!item->knownToLoop_) {
      std::lock_guard lock(graveyardMutex_);
      loopItems_.insert(item);
    }
    ::epoll_ctl(loopEpoll_, EPOLL_CTL_ADD, item->descriptor(), &event);
    item->inEventLoop_ = true;
    item->knownToLoop_ = true;
  }
  int expected = Watched::kOwned;
  if (item->edge_.compare_exchange_strong(expected, Watched::kWaiting)) return true;
  item->edge_.store(Watched::kOwned);  // it was kEdgeSeen
  return false;
}

void HandlerPool::handEdge(Watched* item, bool change) {
  int state = item->edge_.load();
  for (;;) {
    if (state == Watched::kWaiting) {
      if (item->edge_.compare_exchange_weak(state, Watched::kOwned)) {
        rearm(item, kWriteEvents);
        return;
      }
    } else if (state == Watched::kOwned && change) {
      if (item->edge_.compare_exchange_weak(state, Watched::kEdgeSeen)) return;
    } else {
      return;
    }
  }
}

void HandlerPool::eventLoop() {
  using Clock = std::chrono::steady_clock;
  epoll_event events[kLoopBatch];
  Clock::time_point nextRetry{};
  bool hadItems = false;
  for (;;) {
    bool anyItems;
    {
      std::lock_guard lock(graveyardMutex_);
      anyItems = !loopItems_.empty();
    }
    // The first item to wait gets the whole period before its retry.
    if (anyItems && !hadItems) nextRetry = Clock::now() + kParkedRetry;
    hadItems = anyItems;
    int timeout = -1;
    if (anyItems) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextRetry - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    int n = ::epoll_wait(loopEpoll_, events, kLoopBatch, timeout);
    if (stopping_.load()) return;
    for (int i = 0; i < n; ++i) {
      auto* item = static_cast<Watched*>(events[i].data.ptr);
      if (item == nullptr) {
        std::uint64_t count;
        (void)!::read(loopWake_, &count, sizeof count);
        continue;
      }
      handEdge(item, true);
    }
    std::vector<Watched*> dead;
    {
      std::lock_guard lock(graveyardMutex_);
      dead.swap(graveyard_);
      for (Watched* item : dead) loopItems_.erase(item);
      // Items that still wait go back to their groups to try again: their
      // socket may have room that no change announces. (A forgotten item is
      // its thread's, never waiting, so none of the dead is handed back.)
      if (anyItems && Clock::now() >= nextRetry) {
        for (Watched* item : loopItems_) handEdge(item, false);
        nextRetry = Clock::now() + kParkedRetry;
      }
    }
    for (Watched* item : dead) delete item;
  }
}

void HandlerPool::wakeWatchdog() {
  std::lock_guard lock(mutex_);
  watchdogWake_.notify_one();
}

void HandlerPool::watchdogLoop() {
  std::unique_lock lock(mutex_);
  // Checks in a row that found a waiting thread in every group. The watchdog
  // sleeps only after kCalmChecks of them: while it looks anyway, a thread
  // that takes the last waiting turn of its group need not wake it.
  int calm = 0;
  // The window over which the groups in use are weighed.
  std::size_t checks = 0;
  std::size_t busy = 0;
  for (;;) {
    watchdogWake_.wait(lock, [&] { return stopping_.load() || watchdogWanted_.load(); });
    if (stopping_.load()) return;
    watchdogWake_.wait_for(lock, kStallCheck, [&] { return stopping_.load(); });
    if (stopping_.load()) return;
    // It rests only once the groups in use are down to one, as for a pool
    // that starts: the next load spreads from there. Cleared before the
    // groups are looked at: a group that loses its last waiting thread after
    // its look sets it again, and wakes the watchdog.
    const bool mayRest = ++calm >= kCalmChecks && active_.load(std::memory_order_relaxed) == 1;
    if (mayRest) watchdogWanted_.store(false);
    const unsigned active = active_.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < active; ++i) {
      const int working = groups_[i]->threads.load() - groups_[i]->waiting.load();
      if (working > 0) busy += static_cast<std::size_t>(working);
    }
    if (++checks == kLoadWindow) {
      adjustActive(busy);
      checks = 0;
      busy = 0;
    }
    for (auto& group : groups_) {
      if (!group->started.load()) continue;
      // Items in the ready queue wait for a thread as much as those in the set.
      const bool queued = group->queued.load() > 0;
      if (group->waiting.load() > 0 && !queued) continue;
      calm = 0;
      const std::uint64_t taken = group->taken.load();
      if (taken == group->takenAtLastCheck) {
        group->heldUpAt.store(steadyNanoseconds(), std::memory_order_relaxed);
        Ready next;
        if (queued && group->waiting.load() > 0) {
          // Items wait in the queue behind a thread that is held up while
          // another thread of the group waits in the set, which does not
          // wake for them: they go back to the set, where it takes them.
          while (dequeue(*group, next)) rearm(next.item, armedFor(next.events));
        } else if (threads_.size() < maxThreads_) {
          // Every thread of the group is held up. A ready item that nobody
          // takes (the oldest queued one first) gets a thread of its own;
          // with none waiting, none is started (threads made ahead of need
          // would only idle until they retire). Past kMaxThreads, or when
          // the system refuses, the item waits for one of the group's threads.
          bool found = dequeue(*group, next);
          epoll_event event{};
          if (!found && ::epoll_wait(group->epoll, &event, 1, 0) == 1) {
            next = Ready{static_cast<Watched*>(event.data.ptr), event.events};
            found = true;
          }
          if (found) {
            if (next.item == nullptr) return;  // the stop event
            if (!retired_.empty()) joinRetired(lock);
            if (stopping_.load()) return;
            if (!startThread(*group, next.item)) rearm(next.item, armedFor(next.events));
          }
        }
      }
      group->takenAtLastCheck = taken;
      watchdogWanted_.store(true);  // look again until the group has a waiting thread
    }
    if (mayRest) {
      calm = 0;
      checks = 0;  // the next window begins when the watchdog is wanted again
      busy = 0;
    }
  }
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

void HandlerPool::workerLoop(std::list<std::thread>::iterator self, Group& group, Watched* first) {
  // A write to a peer that has gone away raises SIGPIPE on the writing thread;
  // sendfile(2) has no flag to suppress it. Blocked here, it stays pending and
  // the writer collects it (see the connection's send path).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  group.threads.fetch_add(1);
  struct Leaving {
    std::atomic<int>& threads;
    ~Leaving() { threads.fetch_sub(1); }
  } leaving{group.threads};
  // The last item this thread served waits to write.
  bool writing = false;
  if (first != nullptr) {
    group.taken.fetch_add(1);
    writing = serve(first);
  }
  epoll_event events[kReadyBatch];
  Ready lined[kReadyBatch];
  for (;;) {
    if (stopping_.load()) return;
    // Items the group has taken from its set go before those still in it.
    Ready next;
    if (dequeue(group, next)) {
      group.taken.fetch_add(1);
      writing = serve(next.item);
      continue;
    }
    // Several items per wait only for a thread that waits alone, while the
    // group's handlers do not block and this thread sends no big bodies.
    const bool alone = group.waiting.fetch_add(1) == 0;
    const int batch = alone && !writing &&
                              steadyNanoseconds() - group.heldUpAt.load(std::memory_order_relaxed) >=
                                  kBatchQuietNanoseconds
                          ? kReadyBatch
                          : 1;
    int n = ::epoll_wait(group.epoll, events, batch, kIdleMilliseconds);
    const int othersWaiting = group.waiting.fetch_sub(1) - 1;
    if (stopping_.load()) return;
    if (n < 0) continue;  // EINTR
    if (n == 0) {
      if (othersWaiting == 0) continue;  // one thread always waits
      std::lock_guard lock(mutex_);
      if (stopping_.load()) return;
      retired_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
    std::size_t extra = 0;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) return;  // the stop event
      if (i > 0) lined[extra++] = Ready{static_cast<Watched*>(events[i].data.ptr), events[i].events};
    }
    auto* item = static_cast<Watched*>(events[0].data.ptr);
    group.taken.fetch_add(1);
    if (extra > 0) enqueue(group, lined, extra);
    // Nobody notices the group's next ready item while this one is served:
    // should this one take long, the watchdog adds a thread (or hands the
    // queued items to a thread that waits).
    if ((othersWaiting == 0 || extra > 0) && !watchdogWanted_.exchange(true)) wakeWatchdog();
    writing = serve(item);
  }
}

bool HandlerPool::serve(Watched* item) {
  if (!claim(item)) {
    forget(item);
    closing_.fetch_sub(1);
    return false;
  }
  for (;;) {
    switch (item->onReady()) {
      case Watched::Next::kRead:
        leaveEventLoop(item);
        settle(item);
        awaitBytes(item);
        return false;
      case Watched::Next::kWrite:
        // A full socket: its group reports it once it has room. Reported
        // writable already, yet full: the kernel is short of socket memory,
        // and only the socket's next change is worth waking for.
        if (!writableNow(item->descriptor())) {
          rearm(item, kWriteEvents);
          return true;
        }
        if (waitForEdge(item)) return true;
        continue;  // it changed meanwhile: try again now
      case Watched::Next::kEnd:
        forget(item);
        return false;
    }
  }
}

}  // namespace http
