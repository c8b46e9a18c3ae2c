// The pool that serves connections: items run beside each other however they
// fall into the pool's groups, idle items hold no thread, and the pool's end
// destroys the items it still watches.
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
  template <typename OnReadable>
  Item(int fd, std::atomic<int>& alive, OnReadable onReadable) : fd_(fd), alive_(alive), onReadable_(onReadable) {
    ++alive_;
  }
  ~Item() override {
    ::close(fd_);
    --alive_;
  }
  int descriptor() const override { return fd_; }
  bool onReadable() override {
    char byte;
    while (::recv(fd_, &byte, 1, MSG_DONTWAIT) > 0) {
    }
    return onReadable_();
  }

 private:
  int fd_;
  std::atomic<int>& alive_;
  std::function<bool()> onReadable_;
};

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
        return false;  // served once, then dropped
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
        return true;  // stays watched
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

}  // namespace
