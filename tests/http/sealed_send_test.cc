// Sealed bytes and sending them by reference: the copy lies in read-only
// pages, a socket that takes a little at a time gets every byte in order
// across many calls (more than one pipe's worth each), the bytes reach the
// client whole after their owner let go of them, and a peer that went away
// is an error, not a signal. The output queue keeps a sealed range in order
// with bytes and file ranges.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "http/output_queue.h"
#include "http/sealed_bytes.h"
#include "http/socket_send.h"
#include "support/process.h"

namespace {

// A connected TCP pair on the loopback: `sender` non-blocking with a small
// send buffer, so that a large send needs many calls.
struct LoopbackPair {
  explicit LoopbackPair(int sendBuffer = 16 * 1024) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sendBuffer > 0) ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    EXPECT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    ::fcntl(sender, F_SETFL, ::fcntl(sender, F_GETFL) | O_NONBLOCK);
  }
  ~LoopbackPair() {
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
  }
  // What has arrived so far, after a short wait for the first of it.
  std::string drain() {
    std::string got;
    pollfd p{receiver, POLLIN, 0};
    ::poll(&p, 1, 10);
    char buffer[65536];
    for (ssize_t n; (n = ::recv(receiver, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
  int sender = -1;
  int receiver = -1;
};

std::string pattern(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
  text.resize(size);
  return text;
}

// The permissions of the mapping that holds `address`, from /proc/self/maps.
std::string mappingPermissions(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    const std::size_t dash = range.find('-');
    const auto low = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto high = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (at >= low && at < high) return permissions;
  }
  return "";
}

TEST(SealedBytesTest, ACopyInReadOnlyPagesOfItsOwn) {
  const std::string text = pattern(10000);
  auto sealed = http::SealedBytes::copyOf(text);
  EXPECT_EQ(sealed->view(), text);
  EXPECT_NE(sealed->view().data(), text.data());
  ASSERT_TRUE(sealed->byReference());
  EXPECT_EQ(mappingPermissions(sealed->view().data()).substr(0, 3), "r--");

  auto empty = http::SealedBytes::copyOf("");
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(empty->view().empty());
}

TEST(SealedBytesTest, ABuilderKeepsItsBytesAsItGrowsAndSealsThemWhereTheyAre) {
  const std::string text = pattern(3 * 1024 * 1024 + 5);
  http::SealedBytes::Builder room;
  std::size_t written = 0;
  // Growing a little at a time, as a render does, past many moves of the room.
  for (std::size_t piece = 1000; written < text.size(); written += piece) {
    piece = std::min(piece, text.size() - written);
    if (room.capacity() < written + piece) room.reserve(std::max(2 * room.capacity(), written + piece));
    std::memcpy(room.data() + written, text.data() + written, piece);
  }
  const char* where = room.data();
  auto sealed = room.seal(written);
  EXPECT_EQ(room.capacity(), 0u);
  ASSERT_TRUE(sealed->byReference());
  EXPECT_EQ(sealed->view().data(), where);  // sealed where it was written
  EXPECT_TRUE(sealed->view() == text);
  EXPECT_EQ(mappingPermissions(sealed->view().data()).substr(0, 3), "r--");

  http::SealedBytes::Builder unused;
  unused.reserve(100);
  EXPECT_EQ(unused.seal(0)->size(), 0u);
}

TEST(SealedSendTest, EveryByteInOrderOverManyCallsAndPastOnePipe) {
  // 3 MB: several pipes' worth, so that every call but the last both fills
  // the pipe and leaves part of it untaken.
  const std::string text = pattern(3 * 1024 * 1024 + 123);
  auto sealed = http::SealedBytes::copyOf(text);
  const std::uint64_t before = http::bytesSentByReference();
  LoopbackPair pair;
  const std::size_t offset = 17;
  const std::size_t length = text.size() - offset - 5;
  std::size_t sent = 0;
  std::string received;
  int blocked = 0;
  while (sent < length) {
    http::SendResult r = http::sendSealedNow(pair.sender, *sealed, offset + sent, length - sent, false);
    ASSERT_TRUE(r.error.empty()) << r.error;
    sent += static_cast<std::size_t>(r.sent);
    if (r.blocked) ++blocked;
    received += pair.drain();
  }
  while (received.size() < length) {
    std::string more = pair.drain();
    if (more.empty()) break;
    received += more;
  }
  EXPECT_EQ(sent, length);
  EXPECT_GT(blocked, 2);
  EXPECT_TRUE(received == text.substr(offset, length)) << received.size() << " of " << length << " bytes";
  EXPECT_EQ(http::bytesSentByReference() - before, length);
}

TEST(SealedSendTest, TheBytesReachTheClientWholeAfterTheirOwnerLetThemGo) {
  const std::string text = pattern(200000);
  LoopbackPair pair(0);  // room for all of it at once
  auto sealed = http::SealedBytes::copyOf(text);
  http::SendResult r = http::sendSealedNow(pair.sender, *sealed, 0, text.size(), false);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(static_cast<std::size_t>(r.sent), text.size());
  sealed.reset();  // unmapped: the socket holds the pages themselves
  std::string received;
  while (received.size() < text.size()) {
    std::string more = pair.drain();
    if (more.empty()) break;
    received += more;
  }
  EXPECT_TRUE(received == text) << received.size() << " bytes";
}

TEST(SealedSendTest, APeerThatWentAwayIsAnErrorAndNoSignal) {
  // Handler threads block SIGPIPE; so does this one while it sends.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);
  const std::string text = pattern(500000);
  auto sealed = http::SealedBytes::copyOf(text);
  LoopbackPair pair;
  ::close(pair.receiver);
  pair.receiver = -1;
  http::SendResult r;
  for (int i = 0; i < 100 && r.error.empty(); ++i) {
    r = http::sendSealedNow(pair.sender, *sealed, 0, text.size(), false);
    if (r.error.empty()) ::usleep(1000);
  }
  EXPECT_FALSE(r.error.empty());
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

TEST(SealedSendTest, TheQueueKeepsASealedRangeInOrderAndItsOwnReference) {
  testing_support::TempDir dir;
  const std::string content = pattern(100000);
  testing_support::writeFile(dir / "f", content);
  auto file = std::make_shared<const http::QueuedFile>(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  const std::string page = pattern(1500000);
  auto sealed = http::SealedBytes::copyOf(page);
  LoopbackPair pair;
  std::string received;
  {
    http::OutputQueue queue;
    queue.append("head|");
    queue.appendSealed(sealed, 100, page.size() - 200);
    queue.append("|");
    queue.appendFile(file, 5, 50000);
    queue.appendSealed(sealed, 0, 10);
    queue.append("|end");
    EXPECT_EQ(queue.heldBytes(), 5 + 1 + 4 + 3 * http::OutputQueue::kFileRangeCost);
    sealed.reset();  // the queue's references keep the pages
    int turns = 0;
    http::OutputQueue::Progress p;
    while ((p = queue.sendSome(pair.sender)) == http::OutputQueue::Progress::kBlocked) {
      ++turns;
      received += pair.drain();
    }
    EXPECT_EQ(p, http::OutputQueue::Progress::kDone);
    EXPECT_GT(turns, 2);
    EXPECT_EQ(queue.heldBytes(), 0u);
  }
  const std::string expected =
      "head|" + page.substr(100, page.size() - 200) + "|" + content.substr(5, 50000) + page.substr(0, 10) + "|end";
  while (received.size() < expected.size()) {
    std::string more = pair.drain();
    if (more.empty()) break;
    received += more;
  }
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
}

}  // namespace
