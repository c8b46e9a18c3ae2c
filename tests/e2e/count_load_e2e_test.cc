// The download count under load, through the real binary: many keep-alive
// clients at once, every answered request counted exactly once; and a lock
// held by another process, which costs a count but not the download.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/connection.h"
#include "support/process.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

// A read-write connection of the test's own to the service's database file.
class Sqlite {
 public:
  explicit Sqlite(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Sqlite() { sqlite3_close_v2(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const std::string& sql) { EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }

  // Every row of a two-column query, first column -> second.
  std::map<std::string, std::int64_t> rows(const std::string& sql) {
    std::map<std::string, std::int64_t> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = sqlite3_column_int64(stmt, 1);
    sqlite3_finalize(stmt);
    return out;
  }

  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

using Client = testing_support::Connection;

class CountLoadE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    makeDirs(dir_ / "templates");
    writeFile(dir_ / "templates/index.html", "index");
    for (int i = 0; i < kFiles; ++i) writeFile(dir_ / fileOf(i), std::string(4096, static_cast<char>('a' + i)));
  }

  static constexpr int kFiles = 4;
  static std::string fileOf(int i) { return "images/board/noble/server/f" + std::to_string(i) + ".img.xz"; }
  static std::string urlOf(int i) { return "/download/board/noble/server/f" + std::to_string(i) + ".img.xz"; }

  ServerProcess start() {
    return ServerProcess::startServing(dir_.path(),
                                       {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"});
  }

  TempDir dir_;
};

TEST_F(CountLoadE2ETest, EveryResponseUnderLoadIsCountedOnce) {
  auto server = start();
  constexpr int kClients = 64;
  const auto until = Clock::now() + std::chrono::seconds(3);
  std::vector<std::atomic<std::int64_t>> answered(kFiles);
  std::atomic<int> badResponses{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(server.port());
      if (!client.connected()) {
        ++badResponses;
        return;
      }
      for (int i = c; Clock::now() < until; ++i) {
        const int file = i % kFiles;
        auto response = client.get(urlOf(file));
        if (response.status != 200 || response.body != std::string(4096, static_cast<char>('a' + file))) {
          ++badResponses;
          return;
        }
        ++answered[file];
      }
    });
  }
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(badResponses.load(), 0);

  // Each response began after its count was committed, so the file holds them all now.
  Sqlite db(dir_ / "db");
  auto stored = db.rows("SELECT path, count FROM downloads");
  std::int64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(urlOf(i));
    EXPECT_GT(answered[i].load(), 0);
    EXPECT_EQ(stored[urlOf(i)], answered[i].load());
    total += answered[i].load();
  }
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
  EXPECT_THAT(server.log(), testing::Not(testing::HasSubstr("DB 카운트 업데이트 실패")));
  std::cout << "[ count-load ] " << total << " responses in 3 s from " << kClients << " clients\n";
}

TEST_F(CountLoadE2ETest, AnOutsideLockCostsTheCountsButNotTheDownloads) {
  auto server = start();
  ASSERT_EQ(request(server.port(), "GET", urlOf(0)).status, 200);
  constexpr int kClients = 8;
  std::vector<HttpResponse> responses(kClients);
  Clock::duration slowest{};
  {
    Sqlite holder(dir_ / "db");
    holder.exec("BEGIN EXCLUSIVE");
    std::vector<std::thread> clients;
    std::mutex mutex;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const auto start = Clock::now();
        // Generous: a client that comes after the first commit began waits for
        // that commit's lock wait and then for its own.
        responses[c] = parseResponse(exchangeRaw(server.port(),
                                                 "GET " + urlOf(c % kFiles) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                                 std::chrono::seconds(60)));
        std::lock_guard lock(mutex);
        slowest = std::max(slowest, Clock::now() - start);
      });
    }
    for (auto& thread : clients) thread.join();
    holder.exec("ROLLBACK");
  }
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(responses[c].status, 200);
    EXPECT_EQ(responses[c].body, std::string(4096, static_cast<char>('a' + c % kFiles)));
  }
  // The waits of 5 s overlap: the clients share a commit, or at most two when
  // some came after the first had begun (on a loaded machine), never one
  // after another (40 s); the bound only catches waits that add up.
  EXPECT_LT(slowest, std::chrono::seconds(15));
  const std::string log = server.log();
  for (int i = 0; i < kFiles; ++i) {
    const std::string line = "DB 카운트 업데이트 실패 (" + urlOf(i) + "): database is locked\n";
    std::size_t lines = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(kClients / kFiles)) << log;
  }
  // None of the failed counts was applied; the next one is.
  ASSERT_EQ(request(server.port(), "GET", urlOf(0)).status, 200);
  Sqlite db(dir_ / "db");
  auto stored = db.rows("SELECT path, count FROM downloads");
  EXPECT_EQ(stored[urlOf(0)], 2);
  EXPECT_EQ(stored.count(urlOf(1)), 0u);
}

}  // namespace
