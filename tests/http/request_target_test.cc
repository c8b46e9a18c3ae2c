/*
 * Checks how a request target is split into a decoded path and a query left as received. One form
 * of the parser returns both parts, the other writes them into the caller's texts. The method
 * matters too: "example.com:443" is accepted for CONNECT and refused for GET.
 */
#include "http/request_target.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ParseRequestTargetTest, Forms) {
  struct Case {
    std::string method, target, path, query;
  };
  // The first "?" ends the path, so "/a?b?c" gives "/a" and "b?c". Dot segments survive decoding,
  // since cleaning the path is left to the router. A target that names no path gives an empty one,
  // not "/".
  const Case cases[] = {
      {"GET", "/", "/", ""},
      {"GET", "/a%20b?x=%20&y", "/a b", "x=%20&y"},
      {"GET", "/a?b?c", "/a", "b?c"},
      {"GET", "/download/%2e%2e/f", "/download/../f", ""},
      {"GET", "http://example.com/p?q=1", "/p", "q=1"},
      {"GET", "HTTP://example.com:8080", "", ""},
      {"GET", "http://example.com?q", "", "q"},
      {"OPTIONS", "*", "", ""},
      {"CONNECT", "example.com:443", "", ""},
      {"CONNECT", "/download", "/download", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto t = http::parseRequestTarget(c.method, c.target);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->rawQuery, c.query);
  }
}

TEST(ParseRequestTargetTest, Malformed) {
  for (std::string target : {"", "example.com:443", "a/b", "/%zz", "/%4", "1http://x/", "http://x/%g0"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(http::parseRequestTarget("GET", target));
  }
}

// Decoded into the same two texts one request after another, as a connection
// does: nothing of a longer path or of a query stays for the next target.
TEST(ParseRequestTargetTest, IntoReusedTextsReplacesBothParts) {
  std::string path;
  std::string query;
  ASSERT_TRUE(http::parseRequestTarget("GET", "/download/a%20long%20name%20here.img.xz?utm=long-value", path, query));
  EXPECT_EQ(path, "/download/a long name here.img.xz");
  EXPECT_EQ(query, "utm=long-value");
  ASSERT_TRUE(http::parseRequestTarget("GET", "/a", path, query));
  EXPECT_EQ(path, "/a");
  EXPECT_EQ(query, "");
  // The path still holds "/a" from the call before, so an asterisk has to empty it, not just leave
  // it alone.
  ASSERT_TRUE(http::parseRequestTarget("OPTIONS", "*", path, query));
  EXPECT_EQ(path, "");
  ASSERT_TRUE(http::parseRequestTarget("GET", "http://h?q", path, query));
  EXPECT_EQ(path, "");
  EXPECT_EQ(query, "q");
  EXPECT_FALSE(http::parseRequestTarget("GET", "/%zz", path, query));
}

}  // namespace
