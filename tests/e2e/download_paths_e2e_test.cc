// What a download path names, through the real binary and raw sockets: only
// paths that name a file or directory are counted, and special files (FIFOs,
// sockets, devices) are answered at once as missing files, holding nothing.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/connection.h"
#include "support/process.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

// Every row of the downloads table of the file at `dbPath`.
std::map<std::string, std::int64_t> storedRows(const std::string& dbPath) {
  std::map<std::string, std::int64_t> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path, count FROM downloads", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows[std::string(reinterpret_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)))] = sqlite3_column_int64(stmt, 1);
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

void execSql(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

int entriesIn(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Threads of `pid` inside an open(2) or openat(2) call right now.
int threadsInOpen(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // "<number> <arguments>..." for a thread in a system call.
    const std::string call = readFile(tasks + "/" + e->d_name + "/syscall");
    const long number = std::strtol(call.c_str(), nullptr, 10);
    if (number == SYS_openat || number == SYS_open) ++n;
  }
  ::closedir(d);
  return n;
}

// Waits up to `limit` for `done`; whether it came true.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A UNIX socket file bound at `path`, kept listening by its owner.
class SocketFile {
 public:
  explicit SocketFile(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~SocketFile() { ::close(fd_); }
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;

 private:
  int fd_;
};

class DownloadPathsE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    makeDirs(dir_ / "templates");
    writeFile(dir_ / "templates/index.html", "index");
    writeFile(dir_ / "images/b/a.img.xz", std::string(1000, 'z'));
    writeFile(dir_ / "images/withindex/index.html", "<p>index</p>");
    makeDirs(dir_ / "images/empty");
    ASSERT_EQ(::symlink("loop", (dir_ / "images/loop").c_str()), 0);
  }

  ServerProcess start() {
    return ServerProcess::startServing(dir_.path(),
                                       {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"});
  }

  TempDir dir_;
};

// A request answered in full on a fresh connection: the response, or status 0
// when no whole response came within the bound.
HttpResponse exchange(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& fields = "") {
  Connection c(port);
  if (!c.connected()) return {};
  c.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  return c.readResponse(method == "HEAD");
}

TEST_F(DownloadPathsE2ETest, OnlyPathsThatNameAFileOrDirectoryAreCounted) {
  // Rows that are already there stay as they are, junk ones included.
  execSql(dir_ / "db",
          "CREATE TABLE downloads (path TEXT PRIMARY KEY, count INTEGER NOT NULL DEFAULT 0);"
          "INSERT INTO downloads VALUES ('/download/nope.img.xz', 5), ('/download/b/a.img.xz', 10);");
  ASSERT_EQ(::mkfifo((dir_ / "images/fifo.img.xz").c_str(), 0644), 0);
  auto server = start();
  const std::string lastModified = exchange(server.port(), "GET", "/download/b/a.img.xz").header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());

  struct Case {
    std::string method, target, fields;
    int status;
    // The key the request counts under; empty when it counts nothing.
    std::string counted;
  };
  const std::string image = "/download/b/a.img.xz";
  const std::vector<Case> cases = {
      {"GET", image, "", 200, image},
      {"HEAD", image, "", 200, image},
      {"POST", image + "?q=1", "", 200, image},
      {"GET", image, "Range: bytes=0-9\r\n", 206, image},
      {"GET", image, "If-Modified-Since: " + lastModified + "\r\n", 304, image},
      {"GET", image, "If-Match: \"x\"\r\n", 412, image},
      {"GET", image, "Range: bytes=5000-\r\n", 416, image},
      {"GET", image + "/", "", 200, image + "/"},
      {"GET", "/download/b", "", 301, "/download/b"},
      {"GET", "/download/b/", "", 200, "/download/b/"},
      {"GET", "/download/", "", 200, "/download/"},
      {"GET", "/download/withindex/", "", 200, "/download/withindex/"},
      {"GET", "/download/withindex/index.html", "", 301, "/download/withindex/index.html"},
      // Names nothing: no count, no row.
      {"GET", "/download/b/index.html", "", 301, ""},
      {"GET", "/download/nope.img.xz", "", 404, ""},
      {"GET", "/download/B/a.img.xz", "", 404, ""},
      {"GET", "/download/b/a.img.xz/more", "", 404, ""},
      {"GET", "/download/empty/x", "", 404, ""},
      {"GET", "/download/fifo.img.xz", "", 404, ""},
      {"GET", "/download/" + std::string(300, 'n'), "", 500, ""},
      {"GET", "/download/loop", "", 500, ""},
      {"GET", "/download/a%5C..%5Cb", "", 400, ""},
      {"GET", "/download/b%5C..%5Ca.img.xz", "", 400, ""},
      {"GET", "/download/%00x", "", 500, ""},
  };
  std::map<std::string, std::int64_t> want = {{"/download/nope.img.xz", 5}, {image, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60) + " " + c.fields);
    auto r = exchange(server.port(), c.method, c.target, c.fields);
    EXPECT_EQ(r.status, c.status);
    if (!c.counted.empty()) ++want[c.counted];
    // The count is stored before the response begins.
    EXPECT_EQ(storedRows(dir_ / "db"), want);
  }

  // Many distinct junk paths on one connection leave the table as it was.
  Connection keepAlive(server.port());
  ASSERT_TRUE(keepAlive.connected());
  for (int i = 0; i < 300; ++i) {
    auto r = keepAlive.get("/download/junk-" + std::to_string(i) + ".img.xz");
    ASSERT_EQ(r.status, 404) << i;
  }
  EXPECT_EQ(storedRows(dir_ / "db"), want);
}

TEST_F(DownloadPathsE2ETest, SpecialFilesAreMissingFilesAnsweredAtOnceAndHoldNothing) {
  ASSERT_EQ(::mkfifo((dir_ / "images/fifo.img.xz").c_str(), 0644), 0);
  makeDirs(dir_ / "images/fifoindex");
  ASSERT_EQ(::mkfifo((dir_ / "images/fifoindex/index.html").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("fifo.img.xz", (dir_ / "images/link-to-fifo.img.xz").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir_ / "images/zero.img.xz").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir_ / "images/null").c_str()), 0);
  SocketFile socketFile(dir_ / "images/socket.img.xz");
  auto server = start();
  // Settle, then take the baseline: descriptors at rest.
  ASSERT_EQ(exchange(server.port(), "GET", "/download/b/a.img.xz").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string proc = "/proc/" + std::to_string(server.pid());
  const int descriptorsBefore = entriesIn(proc + "/fd");
  ASSERT_GT(descriptorsBefore, 0);

  struct Case {
    std::string method, target, fields;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/download/fifo.img.xz", "", 404, "404 page not found\n"},
      {"HEAD", "/download/fifo.img.xz", "", 404, ""},
      {"GET", "/download/fifo.img.xz", "Range: bytes=0-9\r\n", 404, "404 page not found\n"},
      {"GET", "/download/fifo.img.xz/", "", 404, "404 page not found\n"},
      {"GET", "/download/link-to-fifo.img.xz", "", 404, "404 page not found\n"},
      {"GET", "/download/socket.img.xz", "", 404, "404 page not found\n"},
      {"GET", "/download/zero.img.xz", "", 404, "404 page not found\n"},
      {"GET", "/download/null", "", 404, "404 page not found\n"},
      // A FIFO named index.html does not stand in for the listing.
      {"GET", "/download/fifoindex/", "", 200, "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.fields);
    const auto begun = Clock::now();
    auto r = exchange(server.port(), c.method, c.target, c.fields);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Generous: a blocked open would never answer at all.
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(3));
  }

  // Many at once, as a client that keeps asking would: every one answered.
  {
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 24; ++i) {
      clients.push_back(std::make_unique<Connection>(server.port()));
      ASSERT_TRUE(clients.back()->connected());
      clients.back()->send("GET /download/fifo.img.xz HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& client : clients) EXPECT_EQ(client->readResponse().status, 404);
  }
  // Nothing is held once the clients have gone: no descriptor, and no thread
  // waiting in an open for a writer that never comes.
  EXPECT_TRUE(eventually([&] { return entriesIn(proc + "/fd") <= descriptorsBefore; }))
      << entriesIn(proc + "/fd") << " descriptors, " << descriptorsBefore << " before";
  EXPECT_EQ(threadsInOpen(server.pid()), 0);
  // Nor was any of them counted.
  EXPECT_EQ(storedRows(dir_ / "db"), (std::map<std::string, std::int64_t>{{"/download/b/a.img.xz", 1},
                                                                          {"/download/fifoindex/", 1}}));
}

}  // namespace
