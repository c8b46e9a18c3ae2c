// Clients that ask for a large file and then stop reading, through the real
// binary under prlimit: they cost a descriptor or two each and no thread, the
// count of each is stored before its body, and a fresh client is served at
// once while they hang on.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/connection.h"
#include "support/process.h"

namespace {

using namespace testing_support;

constexpr int kSlowReaders = 100;
constexpr off_t kImageSize = 16 * 1024 * 1024;
const std::string kImage = "/download/board/big.img.xz";

// The descriptors the process holds, less those of the count store: the
// store keeps a few idle connections to its file (how many depends on how
// many requests were counted at once), which are none of the clients'.
int descriptorsBesideTheStore(pid_t pid, const std::string& store) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t length = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
    if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)).starts_with(store)) continue;
    ++n;
  }
  ::closedir(dir);
  return n;
}

// What the process holds, one line per descriptor: for a failure's message.
std::string descriptorList(pid_t pid) {
  return runCommand("ls -l /proc/" + std::to_string(pid) + "/fd 2>&1").output;
}

// A field of /proc/PID/status, such as "Threads".
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// User plus system CPU time of the process so far, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// A client whose receive window is a few kilobytes: it has asked for the
// image and read the head of the answer, and reads no more.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, bool halfClose) {
    fd_ = connectSlowReader(port);
    if (fd_ < 0) return;
    const std::string request = "GET " + kImage + " HTTP/1.1\r\nHost: t\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    // Some clients say at once that they will send nothing more.
    if (halfClose) ::shutdown(fd_, SHUT_WR);
    started_ = true;
  }
  ~SlowReader() { ::close(fd_); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  // Reads until the head of the answer is in; false after a generous wait.
  bool readHead() {
    while (received_.find("\r\n\r\n") == std::string::npos) {
      if (!receive(10000)) return false;
    }
    return true;
  }
  // Reads on until `length` body bytes are in, or the server closes; the body bytes received.
  std::int64_t readBody(std::int64_t length) {
    while (bodyBytes() < length && receive(30000)) {
    }
    return bodyBytes();
  }
  bool started() const { return started_; }
  const std::string& head() const { return received_; }

 private:
  std::int64_t bodyBytes() const {
    return static_cast<std::int64_t>(received_.size() - (received_.find("\r\n\r\n") + 4)) + extra_;
  }

  bool receive(int milliseconds) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    // Keep the head; count the body.
    if (received_.find("\r\n\r\n") == std::string::npos) {
      received_.append(buffer, static_cast<std::size_t>(n));
    } else {
      extra_ += n;
    }
    return true;
  }

  int fd_ = -1;
  bool started_ = false;
  std::string received_;
  std::int64_t extra_ = 0;
};

TEST(SlowReaderE2ETest, SlowReadersHoldNoThreadAndAFreshClientIsServed) {
  TempDir dir;
  writeFile(dir / "templates/index.html", "index page");
  writeFile(dir / "images/board/small.img.xz", std::string(4096, 's'));
  makeDirs(dir / "images/board");
  {
    int fd = ::open((dir / ("images" + kImage.substr(9))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kImageSize), 0);  // sparse: no disk used
    ::close(fd);
  }
  auto server = ServerProcess::startServing(IMGSERVE_BINARY, dir.path(),
                                           {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"},
                                           {"prlimit", "--nofile=4096:4096", "--"});
  ASSERT_TRUE(server.waitUntilListening());
  const pid_t pid = server.pid();
  const std::string store = dir / "db";
  auto descriptors = [&] { return descriptorsBesideTheStore(pid, store); };
  // Counted once the service has answered: the port accepts a little before
  // the handler pool has opened its event sets.
  ASSERT_EQ(request(server.port(), "GET", "/").status, 200);
  const int descriptorsBefore = descriptors();

  // One after another, as clients arrive at a mirror: each is answered and
  // left hanging before the next comes (a burst would only show the threads
  // that wait for the count's commit together).
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < kSlowReaders; ++i) {
    readers.push_back(std::make_unique<SlowReader>(server.port(), i % 2 == 1));
    ASSERT_TRUE(readers.back()->started());
    ASSERT_TRUE(readers.back()->readHead());
    ASSERT_TRUE(readers.back()->head().starts_with("HTTP/1.1 200 ")) << readers.back()->head();
  }
  // Each was counted before its body began.
  auto count = runCommand("sqlite3 '" + (dir / "db") + "' \"SELECT count FROM downloads WHERE path = '" + kImage + "'\"");
  EXPECT_EQ(count.output, std::to_string(kSlowReaders) + "\n");

  // Held: a socket and a descriptor of the file each, and threads as at rest.
  const long cores = static_cast<long>(std::thread::hardware_concurrency());
  const long ticksBefore = cpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long threads = statusField(pid, "Threads");
  EXPECT_LE(threads, 4 * cores + 16) << "threads while " << kSlowReaders << " clients read nothing";
  // Two each (the socket and the file it waits on), plus a fixed allowance for
  // what the service opens beside them meanwhile (the digester reading an
  // image, the store's connections, a thread's event set): a third descriptor
  // per reader would still be far past this bound.
  EXPECT_LE(descriptors(), descriptorsBefore + 2 * kSlowReaders + 48) << descriptorList(pid);
  // Nothing runs for them while they read nothing: well under a second of CPU in two.
  EXPECT_LT(cpuTicks(pid) - ticksBefore, ::sysconf(_SC_CLK_TCK)) << "CPU spent on clients that read nothing";

  // A fresh client gets the page and a small download at once.
  HttpResponse page = request(server.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "index page");
  HttpResponse small = request(server.port(), "GET", "/download/board/small.img.xz");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body.size(), 4096u);

  // A slow reader that reads on gets the whole file; the others leave.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(readers[i]->readBody(kImageSize), kImageSize);
  }
  readers.clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (descriptors() > descriptorsBefore + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(descriptors(), descriptorsBefore + 2) << descriptorsBefore << " descriptors before\n" << descriptorList(pid);
}

}  // namespace
