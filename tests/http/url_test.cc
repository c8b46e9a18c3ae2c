#include "http/url.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(EscapePathTest, KeepsThePathCharactersAndEncodesTheRest) {
  EXPECT_EQ(http::escapePath("/aZ09-._~$&+,/:;=@"), "/aZ09-._~$&+,/:;=@");
  EXPECT_EQ(http::escapePath("a b?#%\"'<>\\"), "a%20b%3F%23%25%22%27%3C%3E%5C");
  EXPECT_EQ(http::escapePath("\xEC\x84\x9C\x00\x7F"s), "%EC%84%9C%00%7F");
}

// The check without a copy must agree with the escaping for every byte, at
// every place in paths of every length up to a few blocks of 16.
TEST(EscapePathTest, IsPlainPathAgreesWithEscapePathForEveryByte) {
  EXPECT_TRUE(http::isPlainPath(""));
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string path(length, 'a');
        path[at] = static_cast<char>(c);
        if (http::isPlainPath(path) != (http::escapePath(path) == path)) {
          ADD_FAILURE() << "byte " << c << " at " << at << " of " << length;
          return;
        }
      }
    }
  }
}

TEST(PercentDecodeTest, GoodAndMalformed) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"abc", "abc"}, {"%41%62", "Ab"}, {"%2e%2E", ".."}, {"a+b", "a+b"}, {"%00", "\0"s},
      {"%e2%82%ac", "\xE2\x82\xAC"},
  };
  for (const auto& [in, out] : good) {
    SCOPED_TRACE(in);
    auto decoded = http::percentDecode(in);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, out);
  }
  for (std::string bad : {"%", "%4", "a%4", "%zz", "%4g", "%%41"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(http::percentDecode(bad));
  }
}

TEST(HtmlEscapeTest, TheFiveCharacters) {
  EXPECT_EQ(http::htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(http::htmlEscape("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(PercentDecodeTest, IntoAReusedTextReplacesWhatItHeld) {
  std::string out = "a much longer text that was decoded before";
  ASSERT_TRUE(http::percentDecode("%2Fx%20y", out));
  EXPECT_EQ(out, "/x y");
  ASSERT_TRUE(http::percentDecode("", out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(http::percentDecode("ab%4", out));
}

TEST(EscapePathTest, AppendedGivesTheSameAsTheCopy) {
  std::string out = "</metalink/";
  http::appendEscapedPath(out, "a b/#?%\xC3\xBC.img");
  EXPECT_EQ(out, "</metalink/" + http::escapePath("a b/#?%\xC3\xBC.img"));
}

}  // namespace
