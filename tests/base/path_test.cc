/*
 * Checks path cleaning and joining against expected texts, first through the forms that return a
 * string, then through those that fill a caller's string. No files are set up.
 */
#include "base/path.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CleanPathTest, Table) {
  // A ".." with nothing left to cancel stays in a relative path but is dropped at the root:
  // "abc/def/../../.." gives "..", "/a/b/../../.." gives "/".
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
  // A ".." in the second part can remove elements of the first: "a/../../b" cancels "a", then
  // "image", leaving "public/b".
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

// The forms that write into a caller's text, as a thread reuses one request
// after request: each result replaces all of what the text held before.
TEST(CleanPathTest, IntoAReusedTextReplacesWhatItHeld) {
  // Longer than every result below, so a leftover tail would show.
  std::string out = "/a/much/longer/path/that/was/held/before";
  const std::pair<std::string, std::string> cleaned[] = {
      {"a/..", "."}, {"/x/../y/", "/y"}, {"../a", "../a"}, {"", "."}, {"/", "/"}, {"abc/def/../../..", ".."}};
  for (const auto& [in, want] : cleaned) {
    base::cleanPath(in, out);
    EXPECT_EQ(out, want) << in;
  }
  base::joinPath("/srv/images", "a/../../b", out);
  EXPECT_EQ(out, "/srv/b");
  // Two empty parts join to "", not to the "." that cleaning "" gives, and "/srv/b" must be gone.
  base::joinPath("", "", out);
  EXPECT_EQ(out, "");
  base::joinPath("", "/x//y/", out);
  EXPECT_EQ(out, "/x/y");
  base::joinPath("root", "", out);
  EXPECT_EQ(out, "root");
}

}  // namespace
