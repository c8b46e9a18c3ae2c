#include "shell/options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using shell::OptionValues;
using shell::ParseOutcome;
using shell::parseOptions;

struct GoodCase {
  std::vector<std::string> args;
  OptionValues want;
  std::vector<std::string> positional;
};

OptionValues withPort(std::string port) {
  OptionValues v;
  v.port = std::move(port);
  return v;
}

TEST(ParseOptions, AcceptsEveryWrittenForm) {
  OptionValues all;
  all.port = "1";
  all.imageDir = "/srv/img";
  all.templateDir = "t";
  all.dbFile = "file:x.db?mode=rwc";
  OptionValues emptyDb;
  emptyDb.dbFile = "";

  const std::vector<GoodCase> cases = {
      {{}, OptionValues{}, {}},
      {{"-port=9090"}, withPort("9090"), {}},
      {{"-port", "9090"}, withPort("9090"), {}},
      {{"--port=9090"}, withPort("9090"), {}},
      {{"--port", "9090"}, withPort("9090"), {}},
      {{"-port", "8080", "-port", "9090"}, withPort("9090"), {}},
      // The next argument is the value whatever it looks like.
      {{"-port", "-imageDir"}, withPort("-imageDir"), {}},
      {{"-port", "--"}, withPort("--"), {}},
      {{"-port", ""}, withPort(""), {}},
      // Everything after the first "=" is the value.
      {{"-port="}, withPort(""), {}},
      {{"-port=a=b"}, withPort("a=b"), {}},
      {{"-port==1"}, withPort("=1"), {}},
      {{"-dbFile="}, emptyDb, {}},
      {{"-port=1", "--imageDir", "/srv/img", "-templateDir=t", "--dbFile=file:x.db?mode=rwc"}, all, {}},
      // The first positional argument stops parsing; "--" is dropped.
      {{"serve", "-port", "9090"}, OptionValues{}, {"serve", "-port", "9090"}},
      {{"-port", "1", "x", "-port", "2"}, withPort("1"), {"x", "-port", "2"}},
      {{"--", "-port", "9090"}, OptionValues{}, {"-port", "9090"}},
      {{"-", "-port", "9090"}, OptionValues{}, {"-", "-port", "9090"}},
      {{"", "-port", "9090"}, OptionValues{}, {"", "-port", "9090"}},
      {{"-port=7", "--", "--"}, withPort("7"), {"--"}},
      // Values are kept byte for byte.
      {{"-imageDir", " a b\n"}, [] { OptionValues v; v.imageDir = " a b\n"; return v; }(), {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    auto result = parseOptions(c.args);
    ASSERT_EQ(result.outcome, ParseOutcome::ok) << result.errorLine;
    EXPECT_EQ(result.values.port, c.want.port);
    EXPECT_EQ(result.values.imageDir, c.want.imageDir);
    EXPECT_EQ(result.values.templateDir, c.want.templateDir);
    EXPECT_EQ(result.values.dbFile, c.want.dbFile);
    EXPECT_EQ(result.positional, c.positional);
  }
}

struct BadCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string errorLine;
};

TEST(ParseOptions, RejectsOrAnswersHelp) {
  const std::vector<BadCase> cases = {
      {{"-h"}, ParseOutcome::help, ""},
      {{"-help"}, ParseOutcome::help, ""},
      {{"--help"}, ParseOutcome::help, ""},
      {{"--h"}, ParseOutcome::help, ""},
      {{"-h=1"}, ParseOutcome::help, ""},
      {{"-help="}, ParseOutcome::help, ""},
      {{"-port", "1", "-h", "-bogus"}, ParseOutcome::help, ""},
      {{"-verbose"}, ParseOutcome::error, "flag provided but not defined: -verbose"},
      {{"-verbose=1"}, ParseOutcome::error, "flag provided but not defined: -verbose"},
      {{"--verbose", "x"}, ParseOutcome::error, "flag provided but not defined: -verbose"},
      {{"-Port=1"}, ParseOutcome::error, "flag provided but not defined: -Port"},
      {{"-H"}, ParseOutcome::error, "flag provided but not defined: -H"},
      {{"-port"}, ParseOutcome::error, "flag needs an argument: -port"},
      {{"--dbFile"}, ParseOutcome::error, "flag needs an argument: -dbFile"},
      {{"---port=1"}, ParseOutcome::error, "bad flag syntax: ---port=1"},
      {{"-=1"}, ParseOutcome::error, "bad flag syntax: -=1"},
      {{"--="}, ParseOutcome::error, "bad flag syntax: --="},
      {{"---"}, ParseOutcome::error, "bad flag syntax: ---"},
      // Parsing stops at the first error: nothing after it is looked at.
      {{"-bogus", "-h"}, ParseOutcome::error, "flag provided but not defined: -bogus"},
      {{"-port", "1", "-x=", "-port"}, ParseOutcome::error, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    auto result = parseOptions(c.args);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.errorLine, c.errorLine);
  }
}

TEST(UsageText, IsByteExact) {
  const std::string want =
      "Usage of ./build/imgserve:\n"
      "  -dbFile string\n"
      "    \tSQLite 데이터베이스 파일 경로 (default \"metadata.db\")\n"
      "  -imageDir string\n"
      "    \t이미지 파일 루트 디렉토리 (default \"public/image/monthly\")\n"
      "  -port string\n"
      "    \t웹 서버 포트 번호 (default \"8080\")\n"
      "  -templateDir string\n"
      "    \tHTML 템플릿 디렉토리 (default \"templates\")\n";
  EXPECT_EQ(shell::usageText("./build/imgserve"), want);
  // The program path is printed as invoked, unquoted.
  EXPECT_TRUE(shell::usageText("a \"b\"").starts_with("Usage of a \"b\":\n"));
}

TEST(Quoted, EscapesWhatIsNotPrintable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"metadata.db", "\"metadata.db\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"이미지", "\"이미지\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xFF" "a\xC3", "\"\\xffa\\xc3\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},          // overlong "/"
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate half
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(shell::quoted(in), want);
  }
}

// parseCommandLine ends the process on help and errors; run it in a child and
// capture what it writes to standard error.
struct ChildResult {
  int status = -1;
  std::string stderrText;
};

ChildResult runParse(std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    shell::parseCommandLine(static_cast<int>(args.size()), argv.data());
    std::string values = shell::port + "|" + shell::imageRootPath + "|" + shell::templatesPath + "|" + shell::dbFile;
    (void)!::write(STDERR_FILENO, values.data(), values.size());
    ::_exit(42);
  }
  ::close(fds[1]);
  ChildResult r;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) r.stderrText.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(ParseCommandLine, HelpWritesOnlyTheUsageAndExitsZero) {
  auto r = runParse({"prog", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stderrText, shell::usageText("prog"));
}

TEST(ParseCommandLine, ErrorWritesTheLineThenTheUsageAndExitsTwo) {
  auto r = runParse({"/usr/bin/x", "-port"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.stderrText, "flag needs an argument: -port\n" + shell::usageText("/usr/bin/x"));
}

TEST(ParseCommandLine, SetsTheGlobals) {
  auto r = runParse({"prog", "-port", "1", "--imageDir=i", "-templateDir", "t", "-dbFile=d", "rest"});
  EXPECT_EQ(r.status, 42);
  EXPECT_EQ(r.stderrText, "1|i|t|d");
  r = runParse({"prog"});
  EXPECT_EQ(r.status, 42);
  EXPECT_EQ(r.stderrText, "8080|public/image/monthly|templates|metadata.db");
}

}  // namespace
