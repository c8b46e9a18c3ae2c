// The output queue: bytes and file ranges leave in order over as many turns as
// the socket needs, a file that ends early fails the response, and what the
// queue holds is counted until it is sent or dropped.
#include "http/output_queue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using Progress = http::OutputQueue::Progress;

struct SocketPair {
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    int small = 4096;  // so that the queue needs many turns
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Reads what has arrived at the far end.
  std::string drain() {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
  int fds[2] = {-1, -1};
};

std::shared_ptr<const http::QueuedFile> openQueued(const std::string& path) {
  return std::make_shared<const http::QueuedFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(OutputQueueTest, BytesAndFileRangesLeaveInOrderOverManyTurns) {
  testing_support::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  testing_support::writeFile(dir / "f", content);
  auto file = openQueued(dir / "f");
  const std::size_t before = http::OutputQueue::bytesHeldEverywhere();

  SocketPair pair;
  std::string received;
  {
    http::OutputQueue queue;
    queue.append("head|");
    queue.appendFile(file, 10, 100000);
    queue.append("|");
    queue.append("middle|");
    queue.appendFile(file, 0, 50000);  // the same descriptor again
    queue.append("|end");
    EXPECT_EQ(queue.heldBytes(), 5 + 1 + 7 + 4 + 2 * http::OutputQueue::kFileRangeCost);
    EXPECT_EQ(queue.bytesHeld(), 5u + 1 + 7 + 4);
    EXPECT_EQ(http::OutputQueue::bytesHeldEverywhere(), before + queue.bytesHeld());
    int turns = 0;
    Progress p;
    while ((p = queue.sendSome(pair.fds[0])) == Progress::kBlocked) {
      ++turns;
      received += pair.drain();
    }
    EXPECT_EQ(p, Progress::kDone);
    EXPECT_GT(turns, 2);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.heldBytes(), 0u);
  }
  received += pair.drain();
  EXPECT_TRUE(received == "head|" + content.substr(10, 100000) + "|middle|" + content.substr(0, 50000) + "|end")
      << received.size() << " bytes";
  EXPECT_EQ(http::OutputQueue::bytesHeldEverywhere(), before);
}

TEST(OutputQueueTest, AFileThatEndsEarlyFailsAndADroppedQueueIsUncounted) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "short", std::string(1000, 'x'));
  const std::size_t before = http::OutputQueue::bytesHeldEverywhere();
  const std::size_t openBefore = http::QueuedFile::openCount();
  SocketPair pair;
  {
    http::OutputQueue queue;
    queue.appendFile(openQueued(dir / "short"), 0, 5000);  // announced longer than the file
    queue.append("after");
    EXPECT_EQ(http::QueuedFile::openCount(), openBefore + 1);
    EXPECT_EQ(queue.sendSome(pair.fds[0]), Progress::kFailed);
    EXPECT_EQ(pair.drain(), std::string(1000, 'x'));  // nothing after the short file
    queue.append(std::string(100000, 'y'));
    EXPECT_GT(http::OutputQueue::bytesHeldEverywhere(), before);
  }
  EXPECT_EQ(http::OutputQueue::bytesHeldEverywhere(), before);
  EXPECT_EQ(http::QueuedFile::openCount(), openBefore);
}

TEST(OutputQueueTest, APeerThatWentAwayFails) {
  SocketPair pair;
  http::OutputQueue queue;
  queue.append("bytes");
  ::close(pair.fds[1]);
  pair.fds[1] = -1;
  EXPECT_EQ(queue.sendSome(pair.fds[0]), Progress::kFailed);
}

}  // namespace
