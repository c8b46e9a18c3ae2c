// The service's start-up as seen from outside: exit statuses, what reaches
// standard error, and the order of the start-up lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "shell/options.h"
#include "support/process.h"

namespace {

using testing_support::ServerProcess;
using testing_support::TempDir;
namespace fs = std::filesystem;

// The log's messages without their time stamps; fails the test on a line
// without a well-formed stamp.
std::vector<std::string> messages(const std::string& log) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    std::string line = log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
    out.push_back(m.empty() ? line : line.substr(m.length(0)));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

// A working directory with an (empty) image tree at the default place.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::makeDirs(dir_ / "public/image/monthly"); }
  std::string usage() const { return shell::usageText(IMGSERVE_BINARY); }
  TempDir dir_;
};

TEST_F(StartupTest, HelpWritesOnlyTheUsageAndExitsZero) {
  for (const std::string arg : {"-h", "-help", "--help", "-h=1"}) {
    SCOPED_TRACE(arg);
    ServerProcess process(dir_.path(), {"-dbFile", "counts.db", arg});
    EXPECT_EQ(process.waitForExit(), 0);
    EXPECT_EQ(process.log(), usage());
    EXPECT_FALSE(fs::exists(dir_ / "counts.db"));
  }
}

TEST_F(StartupTest, OptionErrorsWriteTheLineThenTheUsageAndExitTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-dbFile", "counts.db", "-port"}, "flag needs an argument: -port"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(line);
    ServerProcess process(dir_.path(), args);
    EXPECT_EQ(process.waitForExit(), 2);
    EXPECT_EQ(process.log(), line + "\n" + usage());
    EXPECT_FALSE(fs::exists(dir_ / "counts.db"));
    EXPECT_FALSE(fs::exists(dir_ / "metadata.db"));
  }
}

TEST_F(StartupTest, NormalStartLogsItsStepsInOrder) {
  ServerProcess process = ServerProcess::startServing(dir_.path());
  ASSERT_TRUE(process.waitUntilListening()) << process.log();
  const std::string startLine = "서버 시작: http://localhost:" + std::to_string(process.port());
  ASSERT_TRUE(process.waitForLog(startLine)) << process.log();
  const std::vector<std::string> want = {
      "데이터베이스 'metadata.db'에 성공적으로 연결되었습니다.",
      "이미지 목록을 갱신합니다...",
      "이미지 목록 갱신 완료.",
      startLine,
  };
  std::vector<std::string> got = messages(process.log());
  std::size_t next = 0;
  for (const auto& message : got)
    if (next < want.size() && message == want[next]) ++next;
  EXPECT_EQ(next, want.size()) << process.log();
  // Nothing but the start-up lines before the start line.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(got.front(), want.front());
  EXPECT_TRUE(fs::exists(dir_ / "metadata.db"));
}

TEST_F(StartupTest, DatabaseInAMissingDirectoryIsFatal) {
  ServerProcess process(dir_.path(), {"-port", std::to_string(testing_support::freePort()), "-dbFile",
                                      "missing/metadata.db"});
  EXPECT_EQ(process.waitForExit(), 1);
  EXPECT_EQ(messages(process.log()),
            std::vector<std::string>{"테이블 생성 실패: unable to open database file: no such file or directory"});
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(StartupTest, PortInUseEndsAfterTheStartLine) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  ServerProcess process(dir_.path(), {"-port", port});
  EXPECT_EQ(process.waitForExit(), 1);
  ::close(holder);
  std::vector<std::string> got = messages(process.log());
  ASSERT_GE(got.size(), 2u) << process.log();
  EXPECT_EQ(got[got.size() - 2], "서버 시작: http://localhost:" + port);
  EXPECT_TRUE(got.back().starts_with("서버 시작 실패: ")) << got.back();
  EXPECT_GT(got.back().size(), std::string("서버 시작 실패: ").size());
}

TEST_F(StartupTest, PortTextThatDoesNotResolveEndsAfterTheStartLine) {
  // The value of -port is the next argument, whatever it looks like.
  ServerProcess process(dir_.path(), {"-port", "-imageDir"});
  EXPECT_EQ(process.waitForExit(), 1);
  std::vector<std::string> got = messages(process.log());
  ASSERT_GE(got.size(), 2u) << process.log();
  EXPECT_EQ(got[got.size() - 2], "서버 시작: http://localhost:-imageDir");
  EXPECT_TRUE(got.back().starts_with("서버 시작 실패: ")) << got.back();
}

}  // namespace
