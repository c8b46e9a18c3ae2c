// The real binary under prlimit --nofile=1024, held open by more clients than
// it has descriptors for: it raises its limit as far as allowed, closes idle
// and half-sent connections to make room (never one whose response is on its
// way), and a fresh client gets the page and a counted download at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <vector>

#include "support/connection.h"
#include "support/process.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using namespace testing_support;

constexpr int kHeld = 1200;
constexpr off_t kBigSize = 16 * 1024 * 1024;

struct Closed {
  long idle = 0;
  long partial = 0;
};

// What the relief lines of `log` say was closed, in all.
Closed closedInLog(const std::string& log) {
  static const std::regex line(R"(http: descriptors low \([^)]*\): closed (\d+) idle keep-alive and (\d+) part-sent)");
  Closed total;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    total.idle += std::stol((*it)[1]);
    total.partial += std::stol((*it)[2]);
  }
  return total;
}

// A client of the big image with a tiny receive window, reading nothing past the head.
class SlowDownload {
 public:
  explicit SlowDownload(std::uint16_t port) {
    fd_ = connectSlowReader(port);
    EXPECT_GE(fd_, 0);
    const std::string request = "GET /download/board/big.img.xz HTTP/1.1\r\nHost: t\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    received_ = receive(1);  // at least the start of the head
  }
  ~SlowDownload() { ::close(fd_); }
  SlowDownload(const SlowDownload&) = delete;
  SlowDownload& operator=(const SlowDownload&) = delete;

  // Reads the rest of the response; its body length.
  std::int64_t finish() {
    std::int64_t total = static_cast<std::int64_t>(received_.size());
    std::size_t headEnd = std::string::npos;
    while ((headEnd = received_.find("\r\n\r\n")) == std::string::npos) {
      std::string more = receive(1);
      if (more.empty()) return -1;
      received_ += more;
      total = static_cast<std::int64_t>(received_.size());
    }
    const std::int64_t headLength = static_cast<std::int64_t>(headEnd + 4);
    char buffer[65536];
    while (total - headLength < kBigSize) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total += n;
    }
    return total - headLength;
  }

 private:
  std::string receive(std::size_t atLeast) {
    std::string got;
    char buffer[4096];
    while (got.size() < atLeast) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fd_ = -1;
  std::string received_;
};

class DescriptorPressureE2ETest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test holds more connections than the service may: it needs more itself.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  void SetUp() override {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < kHeld + 256) GTEST_SKIP() << "the test itself may open only " << limit.rlim_cur << " descriptors";
    writeFile(dir_ / "templates/index.html", "index page");
    writeFile(dir_ / "images/board/a.img.xz", "image bytes");
    int fd = ::open((dir_ / "images/board/big.img.xz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kBigSize), 0);  // sparse
    ::close(fd);
  }

  ServerProcess start() {
    return ServerProcess::startServing(IMGSERVE_BINARY, dir_.path(),
                                       {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"},
                                       {"prlimit", "--nofile=1024:1024", "--"});
  }

  std::string storedCount(const std::string& path) {
    auto r = runCommand("sqlite3 '" + (dir_ / "db") + "' \"SELECT count FROM downloads WHERE path = '" + path + "'\"");
    return r.output.substr(0, r.output.find('\n'));
  }

  // A fresh client: the page, and a download that is counted and stored.
  void freshClientIsServed(const ServerProcess& server) {
    HttpResponse page = request(server.port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "index page");
    HttpResponse image = request(server.port(), "GET", "/download/board/a.img.xz");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.body, "image bytes");
    EXPECT_EQ(storedCount("/download/board/a.img.xz"), "1");
  }

  void nothingFailedForLackOfDescriptors(const ServerProcess& server) {
    EXPECT_THAT(server.log(), Not(HasSubstr("DB 카운트 업데이트 실패")));
    EXPECT_THAT(server.log(), Not(HasSubstr("템플릿 파싱 오류")));
  }

  TempDir dir_;
};

TEST_F(DescriptorPressureE2ETest, HalfSentHeadsAreClosedOldestFirstToServeAFreshClient) {
  auto server = start();
  ASSERT_TRUE(server.waitForLog("http: open file limit 1024 (was 1024; hard limit 1024)")) << server.log();
  // Responses on their way when the flood comes are never cut.
  std::vector<std::unique_ptr<SlowDownload>> downloads;
  for (int i = 0; i < 4; ++i) downloads.push_back(std::make_unique<SlowDownload>(server.port()));

  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(held.back()->connected()) << i;
    held.back()->send("GET / HTTP/1.1\r\nHost: t\r\n");
  }
  freshClientIsServed(server);

  Closed closed = closedInLog(server.log());
  EXPECT_GT(closed.partial, 0) << server.log();
  EXPECT_EQ(closed.idle, 0);
  // The oldest went first: the first connection was closed, the last was kept.
  held.front()->readUntil([](const std::string&) { return false; }, std::chrono::seconds(5));
  EXPECT_TRUE(held.front()->closedByPeer());
  held.back()->readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(held.back()->closedByPeer());

  for (auto& d : downloads) EXPECT_EQ(d->finish(), kBigSize);
  nothingFailedForLackOfDescriptors(server);
}

TEST_F(DescriptorPressureE2ETest, IdleKeepAliveConnectionsAreClosedLongestIdleFirstToServeAFreshClient) {
  auto server = start();
  std::vector<std::unique_ptr<SlowDownload>> downloads;
  for (int i = 0; i < 4; ++i) downloads.push_back(std::make_unique<SlowDownload>(server.port()));

  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(held.back()->connected()) << i;
    HttpResponse r = held.back()->get("/");
    ASSERT_EQ(r.status, 200) << "connection " << i << " was not served";
  }
  freshClientIsServed(server);

  Closed closed = closedInLog(server.log());
  EXPECT_GT(closed.idle, 0) << server.log();
  held.front()->readUntil([](const std::string&) { return false; }, std::chrono::seconds(5));
  EXPECT_TRUE(held.front()->closedByPeer());
  EXPECT_EQ(held.back()->get("/").status, 200);  // the most recent one still serves

  for (auto& d : downloads) EXPECT_EQ(d->finish(), kBigSize);
  nothingFailedForLackOfDescriptors(server);
}

}  // namespace
