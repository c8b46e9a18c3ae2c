// The pool that serves connections: items run beside each other however they
// fall into the pool's groups, idle items hold no thread, an item waiting to
// write is served again once its socket changes and never before, and the
// pool's end destroys the items it still watches.
#include "http/handler_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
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

}  // namespace
