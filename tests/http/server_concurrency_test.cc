// The threaded parts of the server: handlers run beside each other, a
// blocked handler holds up no other connection, and a client that does not
// take its response holds no thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <barrier>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.h"
#include "http/server_fixture.h"
#include "shell/log.h"
#include "support/process.h"

namespace {

using http_test::Client;
using http_test::RunningServer;

// A client with a small receive window (see testing_support::connectSlowReader).
int connectSlowReader(std::uint16_t port) {
  const int fd = testing_support::connectSlowReader(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Everything `fd` receives until the peer closes or `timeout` passes.
std::string receiveAll(int fd, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(ServerConcurrencyTest, BlockedHandlerDelaysNoOtherConnection) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunningServer server([&](http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/block") {
      entered.set_value();
      released.wait();
    }
    w.write(r.path);
  });
  Client slow(server.port());
  slow.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // While /block is held, another connection is answered.
  EXPECT_EQ(testing_support::request(server.port(), "GET", "/fast").body, "/fast");
  release.set_value();
  EXPECT_EQ(slow.readResponse().body, "/block");
}

TEST(ServerConcurrencyTest, HandlersRunAtTheSameTime) {
  // Every handler waits for all the others: this passes only if all of them
  // run at once, so the pool has no fixed size.
  constexpr int kClients = 24;
  std::barrier together(kClients);
  RunningServer server([&](http::ResponseWriter& w, const http::Request&) {
    together.arrive_and_wait();
    w.write("done");
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      if (testing_support::request(server.port(), "GET", "/").body == "done") ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
}

TEST(ServerConcurrencyTest, ManyKeepAliveClients) {
  RunningServer server([](http::ResponseWriter& w, const http::Request& r) {
    std::string body;
    for (int i = 0; i < 600; ++i) body += r.path;  // longer than the held output: chunked
    w.write(body);
  });
  constexpr int kClients = 16;
  constexpr int kRequests = 50;
  std::atomic<int> good = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(server.port());
      for (int i = 0; i < kRequests; ++i) {
        std::string path = "/c" + std::to_string(c) + "r" + std::to_string(i);
        client.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = client.readResponse();
        if (r.body.size() == 600 * path.size() && r.body.starts_with(path)) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  EXPECT_TRUE(http_test::eventually([&] { return server.server().connectionCount() == 0; }));
}

// Each handler sends pieces of text and two ranges of a file that the client
// does not take yet, and returns at once; the rest goes out as the client
// reads, in order, and meanwhile others are served.
TEST(ServerConcurrencyTest, SlowReadersHoldNoThreadAndGetEveryByteInOrder) {
  constexpr int kClients = 12;
  constexpr std::size_t kFileSize = 3 * 1024 * 1024;
  testing_support::TempDir dir;
  const std::string content = pattern(kFileSize);
  testing_support::writeFile(dir / "f", content);
  const std::string expected = "head|" + content.substr(100) + "|middle|" + content.substr(0, 2 * 1024 * 1024) + "|end";
  std::atomic<int> returned = 0;
  RunningServer server([&](http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/quick") {
      w.write("quick");
      return;
    }
    int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    w.header().set("Content-Length", std::to_string(expected.size()));
    w.write("head|");
    EXPECT_EQ(w.sendFile(fd, 100, kFileSize).value_or(-1), static_cast<std::int64_t>(kFileSize - 100));
    w.write("|middle|");
    EXPECT_EQ(w.sendFile(fd, 0, 2 * 1024 * 1024).value_or(-1), 2 * 1024 * 1024);
    w.write("|end");
    ::close(fd);  // the queue reads from a descriptor of its own
    ++returned;
  });
  std::vector<int> clients;
  const std::string request = "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connectSlowReader(server.port()));
    ASSERT_EQ(::send(clients.back(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // Every handler is done while no client has read a byte.
  EXPECT_TRUE(http_test::eventually([&] { return returned.load() == kClients; }));
  EXPECT_EQ(testing_support::request(server.port(), "GET", "/quick").body, "quick");
  for (int fd : clients) {
    ::shutdown(fd, SHUT_WR);  // the server closes once the response is sent
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[65536];
    while (got.find("\r\n\r\n") == std::string::npos ||
           got.size() < got.find("\r\n\r\n") + 4 + expected.size()) {
      if (std::chrono::steady_clock::now() > deadline) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    auto r = testing_support::parseResponse(got);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == expected) << "body of " << r.body.size() << " bytes differs from the " << expected.size()
                                    << " expected";
    ::close(fd);
  }
  EXPECT_TRUE(http_test::eventually([&] { return server.server().connectionCount() == 0; }));
}

// A file cut short while its range waits in the queue: the response stops
// there and the connection closes, so the client sees a short body, not a hang.
TEST(ServerConcurrencyTest, AFileCutWhileItsRangeWaitsEndsTheConnection) {
  // Larger than the socket buffers can take before the cut (tcp_wmem allows 4 MiB).
  constexpr std::size_t kFileSize = 16 * 1024 * 1024;
  constexpr std::size_t kCut = 8 * 1024 * 1024;
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "f", pattern(kFileSize));
  std::promise<void> returned;
  RunningServer server([&](http::ResponseWriter& w, const http::Request&) {
    int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    w.header().set("Content-Length", std::to_string(kFileSize));
    (void)w.sendFile(fd, 0, kFileSize);
    ::close(fd);
    returned.set_value();
  });
  int fd = connectSlowReader(server.port());
  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(returned.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(::truncate((dir / "f").c_str(), kCut), 0);
  std::string got = receiveAll(fd);
  ::close(fd);
  // Every byte up to the cut, then the close.
  EXPECT_EQ(got.size() - (got.find("\r\n\r\n") + 4), kCut);
  EXPECT_TRUE(http_test::eventually([&] { return server.server().connectionCount() == 0; }));
}

TEST(ServerConcurrencyTest, AcceptIsRetriedWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  // With no descriptor left, UndefinedBehaviorSanitizer cannot open the pipe it
  // probes memory with and reports every virtual call of the event loop as a
  // type error; the retry is covered by the other builds.
  GTEST_SKIP() << "descriptor exhaustion blinds the sanitizer's type checks";
#endif
  testing_support::TempDir dir;
  int logFd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(logFd, 0);
  shell::setLogDescriptor(logFd);
  RunningServer server([](http::ResponseWriter& w, const http::Request&) { w.write("served"); });
  const std::uint16_t port = server.port();

  // Use up every descriptor number, then connect: the accept fails with EMFILE.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  int logReader = ::open((dir / "log").c_str(), O_RDONLY);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = 256;
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Read through a descriptor opened beforehand: no new one can be had now.
  bool logged = http_test::eventually([&] {
    char text[4096] = {};
    ssize_t n = ::pread(logReader, text, sizeof text - 1, 0);
    return n > 0 && std::string(text, n).find("http: Accept error: ") != std::string::npos;
  });
  ::close(logReader);
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(logged);
  // Once descriptors are free again the waiting connection is served.
  std::string request = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
  ::close(client);
  EXPECT_EQ(testing_support::parseResponse(received).body, "served");
  std::string log = testing_support::readFile(dir / "log");
  EXPECT_NE(log.find("too many open files; retrying in 5ms"), std::string::npos) << log;
  shell::setLogDescriptor(2);
  ::close(logFd);
}

}  // namespace
