#include "shell/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "support/process.h"

namespace {

using testing_support::readFile;
using testing_support::TempDir;

// Sends the log to a fresh file for the length of a test.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
    shell::setLogDescriptor(fd_);
  }
  void TearDown() override {
    shell::setLogDescriptor(STDERR_FILENO);
    ::close(fd_);
  }
  std::string written() const { return readFile(path_); }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

const std::regex kStamp(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) )");

// Removes the leading time stamp of `line`, failing the test if it is missing.
std::string withoutStamp(const std::string& line) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kStamp)) << line;
  return m.empty() ? line : line.substr(m.length(0));
}

TEST_F(LogCapture, StampIsTheLocalDateAndTime) {
  std::time_t before = std::time(nullptr);
  shell::logMessage("hello");
  std::time_t after = std::time(nullptr);
  std::string line = written();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, kStamp)) << line;
  std::tm stamp{};
  stamp.tm_year = std::stoi(m[1]) - 1900;
  stamp.tm_mon = std::stoi(m[2]) - 1;
  stamp.tm_mday = std::stoi(m[3]);
  stamp.tm_hour = std::stoi(m[4]);
  stamp.tm_min = std::stoi(m[5]);
  stamp.tm_sec = std::stoi(m[6]);
  stamp.tm_isdst = -1;
  std::time_t logged = std::mktime(&stamp);
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
  EXPECT_EQ(line.substr(m.length(0)), "hello\n");
}

TEST(LogTimeZone, FollowsTheHostZone) {
  // In a child, so the zone change stays there.
  TempDir dir;
  std::string path = dir / "log";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TZ", "XYZ-9", 1);  // nine hours east of UTC, no daylight saving
    ::tzset();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    shell::setLogDescriptor(fd);
    std::time_t now = std::time(nullptr);
    shell::logMessage("x");
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::string hour = std::to_string(100 + (utc.tm_hour + 9) % 24).substr(1);
    (void)!::write(fd, hour.data(), hour.size());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text = readFile(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kStamp)) << text;
  std::string expectedHour = text.substr(text.size() - 2);
  // Allow the hour to have turned between the two clock reads.
  int got = std::stoi(m[4]), want = std::stoi(expectedHour);
  EXPECT_TRUE(got == want || got == (want + 1) % 24) << text;
}

TEST_F(LogCapture, AppendsALineFeedOnlyWhenMissing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain\n"},
      {"ends\n", "ends\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"double\n\n", "double\n\n"},
      {"이미지 목록 갱신 완료.", "이미지 목록 갱신 완료.\n"},
  };
  for (const auto& [message, want] : cases) {
    SCOPED_TRACE(message);
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    shell::logMessage(message);
    EXPECT_EQ(withoutStamp(written()), want);
  }
}

TEST_F(LogCapture, FormatsAndOperands) {
  shell::logf("카운트 조회 실패 (%s): %v", {"/download/a b", "database is locked"});
  shell::logOperands({"watch:", "CREATE", "/srv/x"});
  shell::logOperands({"ends\n"});
  std::string text = written();
  std::size_t first = text.find('\n');
  EXPECT_EQ(withoutStamp(text.substr(0, first + 1)), "카운트 조회 실패 (/download/a b): database is locked\n");
  std::size_t second = text.find('\n', first + 1);
  EXPECT_EQ(withoutStamp(text.substr(first + 1, second - first)), "watch: CREATE /srv/x\n");
  // Operands always get a line feed of their own.
  EXPECT_EQ(withoutStamp(text.substr(second + 1)), "ends\n\n");
}

TEST(Format, ReplacesPlaceholdersInOrder) {
  EXPECT_EQ(shell::format("%s-%v", {"a", "b"}), "a-b");
  EXPECT_EQ(shell::format("%s %s", {"only"}), "only %s");
  EXPECT_EQ(shell::format("100%", {"x"}), "100%");
  EXPECT_EQ(shell::format("%d %s", {"x"}), "%d x");
  // Arguments are inserted unchanged, even when they hold placeholders.
  EXPECT_EQ(shell::format("%s %s", {"%s", "b"}), "%s b");
}

TEST(Fatal, WritesOneLineAndExitsOneWithoutExitHandlers) {
  TempDir dir;
  std::string path = dir / "log";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    shell::setLogDescriptor(fd);
    static int handlerFd = fd;
    std::atexit([] { (void)!::write(handlerFd, "atexit\n", 7); });
    shell::fatalf("DB 연결 실패: %v", {"boom"});
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(withoutStamp(readFile(path)), "DB 연결 실패: boom\n");
}

}  // namespace
