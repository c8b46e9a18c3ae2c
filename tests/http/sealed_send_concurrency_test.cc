// Many threads sending the same sealed bytes by reference at once: every
// client gets them whole, and the pipes the sends went through are shared,
// so the process keeps a few of them, not two descriptors for every thread
// that ever sent.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/sealed_bytes.h"
#include "http/socket_send.h"

namespace {

int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// Sends all of `sealed` to a fresh loopback client, reading as it goes; what the client got.
std::string sendToAClient(const http::SealedBytes& sealed) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 32 * 1024;
  ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ::close(listener);
  ::fcntl(sender, F_SETFL, ::fcntl(sender, F_GETFL) | O_NONBLOCK);

  std::string got;
  char buffer[65536];
  std::size_t sent = 0;
  for (int idle = 0; got.size() < sealed.size() && idle < 1000;) {
    if (sent < sealed.size()) {
      http::SendResult r = http::sendSealedNow(sender, sealed, sent, sealed.size() - sent, false);
      if (!r.error.empty()) break;
      sent += static_cast<std::size_t>(r.sent);
    }
    pollfd p{receiver, POLLIN, 0};
    ::poll(&p, 1, 10);
    ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      idle = 0;
    } else {
      ++idle;
    }
  }
  ::close(sender);
  ::close(receiver);
  return got;
}

TEST(SealedSendConcurrencyTest, ManyThreadsShareThePagesAndAFewPipes) {
  std::string text;
  for (int i = 0; text.size() < 700000; ++i) text += std::to_string(i) + ",";
  auto sealed = http::SealedBytes::copyOf(text);
  ASSERT_TRUE(sealed->byReference());
  const int before = openDescriptors();
  const std::uint64_t referenced = http::bytesSentByReference();
  constexpr int kThreads = 48;
  std::atomic<int> whole{0};
  std::latch sent(kThreads);
  std::latch counted(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (sendToAClient(*sealed) == text) whole.fetch_add(1);
      sent.count_down();
      counted.wait();  // still alive while the descriptors are counted
    });
  }
  sent.wait();
  // At most the idle pipes stay open, 16 of them with two descriptors each,
  // however many threads sent and are still there.
  EXPECT_LE(openDescriptors(), before + 2 * 16);
  counted.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole.load(), kThreads);
  EXPECT_EQ(http::bytesSentByReference() - referenced, static_cast<std::uint64_t>(kThreads) * text.size());
}

}  // namespace
