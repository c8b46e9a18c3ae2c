// The real binary with its counts in PostgreSQL: start-up errors and the
// password-free start line; several instances on one database whose counts
// add up; and the server stopped and started again under load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/connection.h"
#include "support/postgres_server.h"
#include "support/process.h"

namespace {

using namespace testing_support;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 4;
std::string fileOf(int i) { return "images/board/noble/server/f" + std::to_string(i) + ".img.xz"; }
std::string urlOf(int i) { return "/download/board/noble/server/f" + std::to_string(i) + ".img.xz"; }
std::string bodyOf(int i) { return std::string(4096, static_cast<char>('a' + i)); }

const std::string kLostLine = "DB 서버 연결이 끊겼습니다.";
const std::string kBackLine = "DB 서버에 다시 연결되었습니다. 연결이 끊긴 동안 세지 못한 다운로드: ";
const std::string kFailedLine = "DB 카운트 업데이트 실패";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One instance's own copy of the image tree, as each host of a mirror has.
class Instance {
 public:
  explicit Instance(const std::string& dbFile, const std::string& page = "index") {
    makeDirs(dir_ / "templates");
    writeFile(dir_ / "templates/index.html", page);
    for (int i = 0; i < kFiles; ++i) writeFile(dir_ / fileOf(i), bodyOf(i));
    server_ = std::make_unique<ServerProcess>(ServerProcess::startServing(
        dir_.path(), {"-imageDir", "images", "-templateDir", "templates", "-dbFile", dbFile}));
  }
  ServerProcess& server() { return *server_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

class PostgresE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = sharedPostgres();
    if (server_ == nullptr) GTEST_SKIP() << postgresMissingReason();
    database_ = server_->createDatabase();
  }

  std::map<std::string, std::int64_t> stored() {
    std::map<std::string, std::int64_t> out;
    for (auto& [path, count] : server_->rows(database_, "SELECT path, count FROM downloads")) out[path] = count;
    return out;
  }

  // Keep-alive clients on every instance, each asking for the files in turn
  // until `running` goes false; counts the whole, right answers per file.
  struct Load {
    std::vector<std::atomic<std::int64_t>> answered = std::vector<std::atomic<std::int64_t>>(kFiles);
    std::atomic<int> bad{0};
    std::atomic<bool> running{true};
    std::vector<std::thread> clients;

    void start(std::vector<Instance*> instances, int perInstance) {
      for (Instance* instance : instances) {
        const std::uint16_t port = instance->server().port();
        for (int c = 0; c < perInstance; ++c) {
          clients.emplace_back([this, port, c] {
            Connection client(port);
            for (int i = c; running.load(); ++i) {
              if (!client.connected()) {
                ++bad;
                return;
              }
              const int file = i % kFiles;
              auto response = client.get(urlOf(file));
              if (response.status != 200 || response.body != bodyOf(file)) {
                ++bad;
                return;
              }
              ++answered[file];
            }
          });
        }
      }
    }
    void stop() {
      running = false;
      for (auto& client : clients) client.join();
      clients.clear();
    }
    std::int64_t total() const {
      std::int64_t sum = 0;
      for (const auto& n : answered) sum += n.load();
      return sum;
    }
  };

  PostgresServer* server_ = nullptr;
  std::string database_;
};

TEST_F(PostgresE2ETest, StartUpFailuresAreFatalWithTheServersMessage) {
  server_->query(database_, "CREATE ROLE norights LOGIN PASSWORD 'NoRights-pw'");
  const std::string unused = std::to_string(freePort());
  struct Case {
    std::string uri;
    std::string line;  // the fatal line, up to the server's message
    std::string message;
  };
  const std::vector<Case> cases = {
      {"postgresql://admin:Unreachable-pw@127.0.0.1:" + unused + "/x", "테이블 생성 실패: ", "Connection refused"},
      {server_->uri(database_, "admin", "Wrong-pw"), "테이블 생성 실패: ",
       "password authentication failed for user \"admin\""},
      {server_->uri(database_, "norights", "NoRights-pw"), "테이블 생성 실패: ", "permission denied for schema public"},
      {"postgresql://admin:Malformed-pw@[::1/x", "DB 연결 실패: ", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    ServerProcess process(dir.path(), {"-port", std::to_string(freePort()), "-dbFile", c.uri});
    EXPECT_EQ(process.waitForExit(), 1);
    const std::string log = process.log();
    // One line: the time stamp, the fatal message with the server's text.
    EXPECT_EQ(occurrences(log, "\n"), 1u) << log;
    ASSERT_GT(log.size(), 20u);
    EXPECT_THAT(log.substr(20), testing::StartsWith(c.line)) << log;
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_THAT(log, Not(HasSubstr("-pw"))) << log;
  }
}

TEST_F(PostgresE2ETest, TheStartLineShowsTheURIWithoutItsPassword) {
  const std::string port = std::to_string(server_->port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {server_->uri(database_), "postgresql://admin@127.0.0.1:" + port + "/" + database_},
      {"postgres://admin@127.0.0.1:" + port + "/" + database_ + "?application_name=a&password=" +
           PostgresServer::kAdminPassword + "&sslmode=disable",
       "postgres://admin@127.0.0.1:" + port + "/" + database_ + "?application_name=a&sslmode=disable"},
  };
  for (const auto& [uri, shown] : cases) {
    SCOPED_TRACE(uri);
    Instance instance(uri);
    ASSERT_TRUE(instance.server().waitForLog("서버 시작")) << instance.server().log();
    const std::string log = instance.server().log();
    EXPECT_THAT(log, HasSubstr("데이터베이스 '" + shown + "'에 성공적으로 연결되었습니다.\n"));
    EXPECT_THAT(log, Not(HasSubstr(PostgresServer::kAdminPassword)));
    EXPECT_EQ(request(instance.server().port(), "GET", urlOf(0)).status, 200);
  }
  EXPECT_EQ(stored()[urlOf(0)], 2);
}

TEST_F(PostgresE2ETest, ThreeInstancesOnOneDatabaseAddUpExactly) {
  Instance a(server_->uri(database_)), b(server_->uri(database_)), c(server_->uri(database_));
  Load load;
  load.start({&a, &b, &c}, 64);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  load.stop();
  EXPECT_EQ(load.bad.load(), 0);
  // Each response began after the commit of its count had ended.
  auto counts = stored();
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(urlOf(i));
    EXPECT_GT(load.answered[i].load(), 0);
    EXPECT_EQ(counts[urlOf(i)], load.answered[i].load());
  }
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kFiles));
  for (Instance* instance : {&a, &b, &c}) EXPECT_THAT(instance->server().log(), Not(HasSubstr(kFailedLine)));
  std::cout << "[ three instances ] " << load.total() << " counted responses in 3 s\n";
}

TEST_F(PostgresE2ETest, TheServerStoppedAndStartedUnderLoadLosesNoAnsweredCount) {
  Instance a(server_->uri(database_)), b(server_->uri(database_));
  Load load;
  load.start({&a, &b}, 16);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(server_->stop());
  const std::int64_t duringOutageFrom = load.total();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Downloads go on while the counts cannot be kept.
  EXPECT_GT(load.total(), duringOutageFrom);
  ASSERT_TRUE(server_->restart());
  for (Instance* instance : {&a, &b})
    EXPECT_TRUE(instance->server().waitForLog(kBackLine, std::chrono::seconds(60))) << instance->server().log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  load.stop();
  EXPECT_EQ(load.bad.load(), 0);

  // Every answer was either counted, or its count failed and was reported:
  // in the outage's closing line, or in a line of its own.
  std::int64_t uncounted = 0;
  const std::regex back(kBackLine + "([0-9]+)건");
  for (Instance* instance : {&a, &b}) {
    const std::string log = instance->server().log();
    EXPECT_EQ(occurrences(log, kLostLine), 1u) << log;
    EXPECT_EQ(occurrences(log, kBackLine), 1u) << log;
    uncounted += static_cast<std::int64_t>(occurrences(log, kFailedLine));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, back)) << log;
    uncounted += std::stoll(match[1]);
  }
  auto counts = stored();
  std::int64_t total = 0;
  for (int i = 0; i < kFiles; ++i) total += counts[urlOf(i)];
  EXPECT_GT(uncounted, 0);
  EXPECT_GE(total, load.total() - uncounted);
  EXPECT_LE(total, load.total());

  // Recovered: each new answer is counted again.
  for (Instance* instance : {&a, &b}) ASSERT_EQ(request(instance->server().port(), "GET", urlOf(0)).status, 200);
  EXPECT_EQ(stored()[urlOf(0)], counts[urlOf(0)] + 2);
  std::cout << "[ outage ] " << load.total() << " answers, " << total << " counted, " << uncounted
            << " reported uncounted\n";
}

TEST_F(PostgresE2ETest, DuringAnOutageThePageKeepsTheCountsItShowed) {
  Instance instance(server_->uri(database_),
                    "{{range $b := .Boards}}{{range index $.Images $b}}{{.FileName}}={{.Count}}\n{{end}}{{end}}");
  const std::uint16_t port = instance.server().port();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(request(port, "GET", urlOf(0)).status, 200);
  // A change in the tree makes the service scan again, 2 s after it.
  auto pageShows = [&](const std::string& text) {
    // Generous: a loaded machine may take long over a scan; this only catches one that never comes.
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
      if (request(port, "GET", "/").body.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  // The watcher starts beside the listener, so a file written right after the
  // start may come before the directory's watch and never be reported: wait
  // until a probe beside the images is.
  bool watching = false;
  for (int i = 0; i < 20 && !watching; ++i) {
    const std::string probe = "images/board/noble/server/.probe-" + std::to_string(i);
    writeFile(instance.dir() / probe, "");
    watching = instance.server().waitForLog("파일 시스템 변경 감지: " + probe + "\n", std::chrono::seconds(1));
  }
  ASSERT_TRUE(watching) << instance.server().log();
  writeFile(instance.dir() / "images/board/noble/server/new1.img.xz", "x");
  ASSERT_TRUE(pageShows("new1.img.xz=0\n")) << request(port, "GET", "/").body << instance.server().log();
  EXPECT_THAT(request(port, "GET", "/").body, HasSubstr("f0.img.xz=3\n"));

  ASSERT_TRUE(server_->stop());
  EXPECT_EQ(request(port, "GET", urlOf(0)).status, 200);  // served, not counted
  ASSERT_TRUE(instance.server().waitForLog(kLostLine, std::chrono::seconds(60))) << instance.server().log();
  writeFile(instance.dir() / "images/board/noble/server/new2.img.xz", "x");
  ASSERT_TRUE(pageShows("new2.img.xz=0\n")) << request(port, "GET", "/").body << instance.server().log();
  // The scan could read no count, and kept those the page showed.
  const std::string page = request(port, "GET", "/").body;
  EXPECT_THAT(page, HasSubstr("f0.img.xz=3\n"));
  EXPECT_THAT(page, HasSubstr("new1.img.xz=0\n"));
  EXPECT_THAT(instance.server().log(), Not(HasSubstr("카운트 조회 실패")));
  ASSERT_TRUE(server_->restart());
  EXPECT_TRUE(instance.server().waitForLog(kBackLine + "1건", std::chrono::seconds(60))) << instance.server().log();
}

}  // namespace
