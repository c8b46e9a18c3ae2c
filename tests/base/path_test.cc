#include "base/path.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CleanPathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/./../c/", "a/c"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"./", "."},
      {"/a/./b/.", "/a/b"},
      {"/...", "/..."},
      {"/a/..b/c", "/a/..b/c"},
      {"abc/def/../../..", ".."},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(base::cleanPath(in), out);
    EXPECT_EQ(base::cleanPath(out), out);  // clean paths stay as they are
  }
}

TEST(JoinPathTest, Table) {
  struct Case {
    std::string a, b, out;
  };
  const Case cases[] = {
      {"templates", "index.html", "templates/index.html"},
      {"templates/", "index.html", "templates/index.html"},
      {"", "index.html", "index.html"},
      {"", "", ""},
      {"root", "", "root"},
      {"public/image", "", "public/image"},
      {"public/image", "a/../../b", "public/b"},
      {"/srv", "/x/", "/srv/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(base::joinPath(c.a, c.b), c.out);
  }
}

}  // namespace
