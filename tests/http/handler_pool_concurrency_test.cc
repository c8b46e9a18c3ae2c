// The pool that serves connections: items run beside each other however they
// fall into the pool's groups, idle items hold no thread, an item waiting to
// write is served again once its socket changes and never before, and the
// pool's end destroys the items it still watches.
#include "http/handler_pool.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/server_fixture.h"

namespace {

// One end of a socket pair, watched by the pool; the test writes to the other end.
class Item final : public http::Watched {
 public:
  Item(int fd, std::atomic<int>& alive, std::function<Next()> onReady, Idleness idleness = {},
       std::atomic<bool>* destroyed = nullptr)
      : fd_(fd), alive_(alive), onReady_(onReady), idleness_(idleness), destroyed_(destroyed) {
    ++alive_;
  }
  ~Item() override {
    ::close(fd_);
    --alive_;
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  int descriptor() const override { return fd_; }
  Idleness idleness() const override { return idleness_; }
  Next onReady() override {
    char byte;
    while (::recv(fd_, &byte, 1, MSG_DONTWAIT) > 0) {
    }
    return onReady_();
  }

 private:
  int fd_;
  std::atomic<int>& alive_;
  std::function<Next()> onReady_;
  Idleness idleness_;
  std::atomic<bool>* destroyed_;
};

using Next = http::Watched::Next;

bool readableWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

struct Pair {
  int watched = -1;
  int peer = -1;
};

std::vector<Pair> makePairs(int n) {
  std::vector<Pair> pairs(n);
  for (auto& p : pairs) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    p = {fds[0], fds[1]};
  }
  return pairs;
}

// More items than the pool has groups, so that some share a group: all must run at once.
TEST(HandlerPoolConcurrencyTest, ItemsThatBlockRunBesideEachOther) {
  constexpr int kItems = 40;
  std::atomic<int> alive = 0;
  std::barrier together(kItems);
  std::atomic<int> done = 0;
  auto pairs = makePairs(kItems);
  {
    http::HandlerPool pool;
    for (auto& p : pairs) {
      pool.watch(std::make_unique<Item>(p.watched, alive, [&] {
        together.arrive_and_wait();
        ++done;
        return Next::kEnd;  // served once, then dropped
      }));
    }
    for (auto& p : pairs) ASSERT_EQ(::send(p.peer, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(http_test::eventually([&] { return done.load() == kItems; }));
    EXPECT_TRUE(http_test::eventually([&] { return alive.load() == 0; }));
  }
  for (auto& p : pairs) ::close(p.peer);
}

TEST(HandlerPoolConcurrencyTest, IdleItemsHoldNoThreadAndEndWithThePool) {
  constexpr int kItems = 300;
  std::atomic<int> alive = 0;
  std::atomic<int> served = 0;
  auto pairs = makePairs(kItems);
  {
    http::HandlerPool pool;
    for (auto& p : pairs) {
      pool.watch(std::make_unique<Item>(p.watched, alive, [&] {
        ++served;
        return Next::kRead;  // stays watched
      }));
    }
    // Each item is served once and then waits again, holding no thread.
    for (auto& p : pairs) ASSERT_EQ(::send(p.peer, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(http_test::eventually([&] { return served.load() == kItems; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(pool.threadCount(), 100u) << "threads kept for idle items";
    // Served again when bytes come again.
    ASSERT_EQ(::send(pairs[7].peer, "y", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(http_test::eventually([&] { return served.load() == kItems + 1; }));
    EXPECT_EQ(alive.load(), kItems);
  }
  EXPECT_EQ(alive.load(), 0);
  for (auto& p : pairs) ::close(p.peer);
}

// The groups in use follow the load: items that keep their threads busy
// spread over more groups, an idle pool goes back to one, and every item,
// whichever groups it moved between, is still served when bytes come.
TEST(HandlerPoolConcurrencyTest, GroupsInUseFollowTheLoadAndLoseNoItem) {
  constexpr int kItems = 64;
  std::atomic<int> alive = 0;
  std::atomic<bool> loaded = true;
  std::atomic<int> served[kItems] = {};
  auto pairs = makePairs(kItems);
  {
    http::HandlerPool pool;
    EXPECT_EQ(pool.groupsInUse(), 1u);
    for (int i = 0; i < kItems; ++i) {
      pool.watch(std::make_unique<Item>(pairs[i].watched, alive, [&, i] {
        ++served[i];
        if (loaded.load()) {
          // A handler that takes a while, and a client that sends again at once.
          std::this_thread::sleep_for(std::chrono::microseconds(500));
          EXPECT_EQ(::send(pairs[i].peer, "x", 1, MSG_NOSIGNAL), 1);
        }
        return Next::kRead;
      }));
    }
    for (auto& p : pairs) ASSERT_EQ(::send(p.peer, "x", 1, MSG_NOSIGNAL), 1);
    if (std::thread::hardware_concurrency() > 1) {
      EXPECT_TRUE(http_test::eventually([&] { return pool.groupsInUse() > 1; }, std::chrono::seconds(30)));
    }
    loaded = false;
    EXPECT_TRUE(http_test::eventually([&] { return pool.groupsInUse() == 1; }, std::chrono::seconds(30)));
    int before[kItems];
    for (int i = 0; i < kItems; ++i) before[i] = served[i].load();
    for (auto& p : pairs) ASSERT_EQ(::send(p.peer, "y", 1, MSG_NOSIGNAL), 1);
    auto unserved = [&] {
      int n = 0;
      for (int i = 0; i < kItems; ++i) n += served[i].load() == before[i];
      return n;
    };
    EXPECT_TRUE(http_test::eventually([&] { return unserved() == 0; })) << unserved() << " items not served again";
    EXPECT_EQ(alive.load(), kItems);
  }
  EXPECT_EQ(alive.load(), 0);
  for (auto& p : pairs) ::close(p.peer);
}

// An item that asks to write although its socket has room (as when the kernel
// is short of socket memory) waits for the socket's next change instead of
// being served again at once, and the change hands it back.
TEST(HandlerPoolConcurrencyTest, AWriterThatTakesNothingWaitsForTheSocketToChange) {
  std::atomic<int> alive = 0;
  std::atomic<int> calls = 0;
  std::atomic<bool> release = false;
  auto pairs = makePairs(1);
  // Something queued on the item's side, so that the peer's read changes the socket.
  ASSERT_EQ(::send(pairs[0].watched, "queued", 6, MSG_NOSIGNAL), 6);
  {
    http::HandlerPool pool;
    pool.watch(std::make_unique<Item>(pairs[0].watched, alive, [&] {
      ++calls;
      return release.load() ? Next::kEnd : Next::kWrite;
    }));
    ASSERT_EQ(::send(pairs[0].peer, "x", 1, MSG_NOSIGNAL), 1);  // served first as readable
    ASSERT_TRUE(http_test::eventually([&] { return calls.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The first, readable call, and at most one more when the item joins the event loop.
    EXPECT_LE(calls.load(), 3) << "served again while nothing changed";
    release = true;
    char buffer[16];
    ASSERT_GT(::recv(pairs[0].peer, buffer, sizeof buffer, 0), 0);  // frees room: a change
    EXPECT_TRUE(http_test::eventually([&] { return alive.load() == 0; }));
  }
  ::close(pairs[0].peer);
}

// A writer that took nothing on a socket where nothing is in flight waits for
// a change that never comes (no acknowledgement will free room): it is tried
// again after a while all the same, not left waiting for ever.
TEST(HandlerPoolConcurrencyTest, AWriterWhoseSocketNeverChangesIsTriedAgain) {
  std::atomic<int> alive = 0;
  std::atomic<int> calls = 0;
  auto pairs = makePairs(1);
  {
    http::HandlerPool pool;
    // Asks to write, with room on the socket, until its fourth call: each
    // wait after the first (whose registration reports the room at once)
    // sees no change of the socket at all.
    pool.watch(std::make_unique<Item>(pairs[0].watched, alive, [&] {
      return ++calls >= 4 ? Next::kEnd : Next::kWrite;
    }));
    ASSERT_EQ(::send(pairs[0].peer, "x", 1, MSG_NOSIGNAL), 1);  // served first as readable
    EXPECT_TRUE(http_test::eventually([&] { return alive.load() == 0; }, std::chrono::seconds(30)))
        << calls.load() << " calls";
  }
  ::close(pairs[0].peer);
}

// The reclaim takes idle items first, the longest idle first, then items in
// the middle of a request, the oldest first, and never one that must finish.
TEST(HandlerPoolConcurrencyTest, ReclaimClosesIdleItemsFirstThenPartOnesOldestFirst) {
  using Idle = http::Watched::Idle;
  struct Row {
    Idle kind;
    std::int64_t since;
  };
  const Row rows[] = {
      {Idle::kPartRequest, 5}, {Idle::kBetweenRequests, 20}, {Idle::kNo, 1},
      {Idle::kBetweenRequests, 10}, {Idle::kPartRequest, 15},
  };
  constexpr std::size_t kRows = std::size(rows);
  std::atomic<int> alive = 0;
  std::atomic<bool> destroyed[kRows] = {};
  auto pairs = makePairs(kRows);
  {
    http::HandlerPool pool;
    for (std::size_t i = 0; i < kRows; ++i) {
      pool.watch(std::make_unique<Item>(pairs[i].watched, alive, [] { return Next::kRead; },
                                        http::Watched::Idleness{rows[i].kind, rows[i].since}, &destroyed[i]));
    }
    http::Reclaimed first = pool.reclaim(3);
    EXPECT_EQ(first.idle, 2u);
    EXPECT_EQ(first.partial, 1u);
    EXPECT_TRUE(http_test::eventually([&] { return destroyed[1] && destroyed[3] && destroyed[0]; }));
    EXPECT_TRUE(http_test::eventually([&] { return pool.closing() == 0; }));
    EXPECT_FALSE(destroyed[4]);

    http::Reclaimed rest = pool.reclaim(10);
    EXPECT_EQ(rest.idle, 0u);
    EXPECT_EQ(rest.partial, 1u);
    EXPECT_TRUE(http_test::eventually([&] { return destroyed[4].load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(destroyed[2]) << "an item that must finish was closed";
    EXPECT_EQ(alive.load(), 1);
  }
  EXPECT_EQ(alive.load(), 0);
  for (auto& p : pairs) ::close(p.peer);
}

// A socket-pair item whose handler is told how many bytes the serve read
// and whether the peer has shut its side; a shut peer ends the item.
class Counted final : public http::Watched {
 public:
  using OnServe = std::function<Next(std::size_t index, std::size_t bytes)>;
  Counted(int fd, std::size_t index, std::atomic<int>& alive, const OnServe& onServe)
      : fd_(fd), index_(index), alive_(alive), onServe_(onServe) {
    ++alive_;
  }
  ~Counted() override {
    ::close(fd_);
    --alive_;
  }
  int descriptor() const override { return fd_; }
  Idleness idleness() const override { return {Idle::kBetweenRequests, static_cast<std::int64_t>(index_)}; }
  Next onReady() override {
    char buffer[256];
    std::size_t bytes = 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return Next::kEnd;
      if (n < 0) break;
      bytes += static_cast<std::size_t>(n);
    }
    return onServe_(index_, bytes);
  }

 private:
  int fd_;
  std::size_t index_;
  std::atomic<int>& alive_;
  const OnServe& onServe_;
};

// Items of which the first one served (item 0, the trigger) makes every other
// one readable at once, so that the group's thread finds them all ready in
// one wait and lines up those it does not serve first (kBurst is fewer than a
// wait takes, so none is left in the set for another thread to notice). `then` runs for every
// serve after the trigger's; `first` is the index of the first one it ran for.
constexpr std::size_t kBurst = 9;
struct Burst {
  explicit Burst(std::size_t n) : pairs(makePairs(static_cast<int>(n))), served(n) {}
  ~Burst() {
    for (auto& p : pairs) {
      if (p.peer >= 0) ::close(p.peer);
    }
  }

  void start(http::HandlerPool& pool, std::function<Next(std::size_t, std::size_t)> after) {
    then = std::move(after);
    onServe = [this](std::size_t index, std::size_t bytes) {
      ++served[index];
      if (index == 0 && !triggered.exchange(true)) {
        for (std::size_t i = 1; i < pairs.size(); ++i) EXPECT_EQ(::send(pairs[i].peer, "x", 1, MSG_NOSIGNAL), 1);
        return Next::kRead;
      }
      std::size_t none = kNone;
      first.compare_exchange_strong(none, index);
      return then(index, bytes);
    };
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      pool.watch(std::make_unique<Counted>(pairs[i].watched, i, alive, onServe));
    }
    ASSERT_EQ(::send(pairs[0].peer, "go", 2, MSG_NOSIGNAL), 2);
  }
  int servedTotal() const {
    int n = 0;
    for (const auto& s : served) n += s.load();
    return n;
  }

  static constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<Pair> pairs;
  std::vector<std::atomic<int>> served;
  std::atomic<int> alive = 0;
  std::atomic<bool> triggered = false;
  std::atomic<std::size_t> first = kNone;
  std::function<Next(std::size_t, std::size_t)> then;
  Counted::OnServe onServe;
};

// Many items made ready together, round after round: each readiness is
// served exactly once (never two threads on one item, never a serve with
// nothing to read), and every byte is answered.
TEST(HandlerPoolConcurrencyTest, ReadyItemsTakenTogetherAreEachServedOnce) {
  constexpr int kItems = 200;
  constexpr int kRounds = 10;
  std::atomic<int> alive = 0;
  std::vector<std::atomic<bool>> inside(kItems);
  std::atomic<int> doubled = 0;
  std::atomic<int> empty = 0;
  auto pairs = makePairs(kItems);
  Counted::OnServe echo = [&](std::size_t i, std::size_t bytes) {
    if (inside[i].exchange(true)) ++doubled;
    if (bytes == 0) ++empty;
    const std::string answer(bytes, 'a');
    EXPECT_EQ(::send(pairs[i].watched, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes));
    inside[i] = false;
    return Next::kRead;
  };
  {
    http::HandlerPool pool;
    for (int i = 0; i < kItems; ++i) pool.watch(std::make_unique<Counted>(pairs[i].watched, i, alive, echo));
    for (int round = 0; round < kRounds; ++round) {
      for (auto& p : pairs) ASSERT_EQ(::send(p.peer, "x", 1, MSG_NOSIGNAL), 1);
      for (int i = 0; i < kItems; ++i) {
        ASSERT_TRUE(readableWithin(pairs[i].peer, std::chrono::seconds(30)))
            << "item " << i << " not answered in round " << round;
        char byte;
        ASSERT_EQ(::recv(pairs[i].peer, &byte, 1, 0), 1);
      }
    }
    EXPECT_EQ(doubled.load(), 0) << "an item served by two threads at once";
    EXPECT_EQ(empty.load(), 0) << "an item served again for bytes already read";
    EXPECT_EQ(alive.load(), kItems);
  }
  EXPECT_EQ(alive.load(), 0);
  for (auto& p : pairs) ::close(p.peer);
}

// Items lined up for a thread may be closed before their turn, by their peer
// or by the reclaim: each is destroyed once, and the others go on.
TEST(HandlerPoolConcurrencyTest, LinedUpItemsClosedBeforeTheirTurnEndOnce) {
  constexpr std::size_t kItems = kBurst;
  for (const bool byReclaim : {false, true}) {
    SCOPED_TRACE(byReclaim ? "closed by the reclaim" : "closed by the peer");
    Burst burst(kItems);
    std::atomic<int> reclaimed = -1;  // idle items the reclaim took
    {
      http::HandlerPool pool;
      std::atomic<bool> closed = false;
      burst.start(pool, [&](std::size_t index, std::size_t) {
        // The first item of the burst closes the rest, most of them still lined up.
        if (!closed.exchange(true)) {
          if (byReclaim) {
            reclaimed = static_cast<int>(pool.reclaim(kItems).idle);
          } else {
            for (std::size_t i = 1; i < kItems; ++i) {
              if (i != index) ::shutdown(burst.pairs[i].peer, SHUT_WR);
            }
          }
        }
        return Next::kRead;
      });
      if (byReclaim) {
        // Every idle item (all but the one whose handler runs the reclaim) ends.
        ASSERT_TRUE(http_test::eventually([&] { return reclaimed.load() >= 0; }));
        EXPECT_TRUE(http_test::eventually(
            [&] { return burst.alive.load() == static_cast<int>(kItems) - reclaimed.load() && pool.closing() == 0; }))
            << burst.alive.load() << " alive, " << reclaimed.load() << " reclaimed";
        EXPECT_GE(reclaimed.load(), static_cast<int>(kItems / 2));
      } else {
        // The trigger and the item that closed the others stay.
        EXPECT_TRUE(http_test::eventually([&] { return burst.alive.load() == 2; })) << burst.alive.load();
      }
    }
    EXPECT_EQ(burst.alive.load(), 0);
  }
}

// A handler that blocks holds up none of the items lined up behind it: they
// are all served while it still blocks (the watchdog gives them threads).
TEST(HandlerPoolConcurrencyTest, ItemsLinedUpBehindABlockingHandlerAreServed) {
  constexpr std::size_t kItems = kBurst;
  Burst burst(kItems);
  std::atomic<int> others = 0;
  std::atomic<bool> heldUpForEver = false;
  {
    http::HandlerPool pool;
    burst.start(pool, [&](std::size_t index, std::size_t) {
      if (index == burst.first.load()) {
        // Blocks until every other item of the burst has been served.
        heldUpForEver = !http_test::eventually(
            [&] { return others.load() == static_cast<int>(kItems - 2); }, std::chrono::seconds(60));
      } else {
        ++others;
      }
      return Next::kRead;
    });
    EXPECT_TRUE(http_test::eventually([&] { return burst.servedTotal() == static_cast<int>(kItems); },
                                      std::chrono::seconds(90)));
    EXPECT_FALSE(heldUpForEver.load()) << others.load() << " of " << kItems - 2 << " served behind the blocked one";
  }
  EXPECT_EQ(burst.alive.load(), 0);
}

// Items lined up while the groups in use change are served, move to their
// new groups, and are served again once more bytes come.
TEST(HandlerPoolConcurrencyTest, LinedUpItemsMoveWhenTheGroupsInUseChange) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one group only";
  constexpr std::size_t kItems = kBurst;
  Burst burst(kItems);
  {
    http::HandlerPool pool;
    // Each handler of the burst blocks (on its first serve) until more
    // groups are in use: the busy threads it keeps make the pool take them.
    std::atomic<int> neverMoved = 0;
    burst.start(pool, [&](std::size_t index, std::size_t) {
      if (burst.served[index].load() == 1 &&
          !http_test::eventually([&] { return pool.groupsInUse() > 1; }, std::chrono::seconds(30))) {
        ++neverMoved;
      }
      return Next::kRead;
    });
    EXPECT_TRUE(http_test::eventually([&] { return burst.servedTotal() == static_cast<int>(kItems); },
                                      std::chrono::seconds(60)));
    EXPECT_EQ(neverMoved.load(), 0) << "the groups in use never changed";
    for (std::size_t i = 1; i < kItems; ++i) ASSERT_EQ(::send(burst.pairs[i].peer, "y", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(http_test::eventually([&] { return burst.servedTotal() == static_cast<int>(2 * kItems - 1); },
                                      std::chrono::seconds(60)))
        << burst.servedTotal();
    for (std::size_t i = 1; i < kItems; ++i) EXPECT_EQ(burst.served[i].load(), 2) << "item " << i;
  }
  EXPECT_EQ(burst.alive.load(), 0);
}

// The pool may end while items are lined up behind a handler that blocks:
// it waits for the handler and destroys every item once.
TEST(HandlerPoolConcurrencyTest, ThePoolEndsWithItemsLinedUp) {
  constexpr std::size_t kItems = kBurst;
  Burst burst(kItems);
  std::atomic<bool> entered = false;
  std::atomic<bool> release = false;
  auto pool = std::make_unique<http::HandlerPool>();
  burst.start(*pool, [&](std::size_t index, std::size_t) {
    if (index == burst.first.load()) {
      entered = true;
      (void)http_test::eventually([&] { return release.load(); }, std::chrono::seconds(60));
    }
    return Next::kRead;
  });
  ASSERT_TRUE(http_test::eventually([&] { return entered.load(); }));
  std::thread ending([&] { pool.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  ending.join();
  EXPECT_EQ(burst.alive.load(), 0);
}

}  // namespace
