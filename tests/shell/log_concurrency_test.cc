#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/log.h"
#include "support/process.h"

namespace {

// Lines far longer than PIPE_BUF from many threads at once: each must come out
// whole, stamped, and exactly once.
TEST(LogConcurrency, LinesNeverInterleave) {
  testing_support::TempDir dir;
  std::string path = dir / "log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  shell::setLogDescriptor(fd);

  constexpr int kThreads = 16;
  constexpr int kLines = 200;
  constexpr std::size_t kBody = 9000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        std::string body(kBody, static_cast<char>('a' + t));
        shell::logf("%s %s %s", {std::to_string(t), std::to_string(i), body});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  shell::setLogDescriptor(STDERR_FILENO);
  ::close(fd);

  const std::regex head(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d+) (\d+) $)");
  std::istringstream in(testing_support::readFile(path));
  std::set<std::pair<int, int>> seen;
  std::string text;
  while (std::getline(in, text)) {
    ASSERT_GT(text.size(), kBody);
    std::string prefix = text.substr(0, text.size() - kBody);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, head)) << text.substr(0, 80);
    int t = std::stoi(m[1]);
    ASSERT_EQ(text.substr(prefix.size()), std::string(kBody, static_cast<char>('a' + t))) << prefix;
    EXPECT_TRUE(seen.insert({t, std::stoi(m[2])}).second);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
