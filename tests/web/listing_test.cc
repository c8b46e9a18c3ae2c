/*
 * Checks the HTML of a directory listing, from a real directory stream down to single lines. One
 * test fills a temporary directory, reads it through readListingEntries and compares the page that
 * render joins together. Another feeds names straight to listingLine, so odd characters need no
 * files on disk.
 */
#include "web/listing.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "web/file_handle.h"

namespace web {
namespace {

using testing_support::TempDir;
using testing_support::makeDirs;
using testing_support::writeFile;

std::string render(const std::vector<ListingEntry>& entries) {
  std::string body(kListingStart);
  for (const ListingEntry& e : entries) body += listingLine(e);
  return body + std::string(kListingEnd);
}

// Byte order puts the dot before capitals and capitals before small letters, so .hidden and "A
// dir" come ahead of a&b. The link for x:y starts with ./ because a colon in the first segment of
// a relative link would read as a URL scheme.
TEST(ListingTest, EntriesInByteOrderWithDirectoriesMarkedAndNamesEscaped) {
  TempDir dir;
  writeFile(dir / "b.img.xz", "x");
  makeDirs(dir / "A dir");
  writeFile(dir / "a&b", "x");
  writeFile(dir / "x:y", "x");
  writeFile(dir / ".hidden", "x");
  makeDirs(dir / "target");
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);

  UniqueDir stream(::opendir(dir.path().c_str()));
  ASSERT_NE(stream.get(), nullptr);
  auto entries = readListingEntries(stream.get());
  ASSERT_TRUE(entries.has_value()) << entries.error();
  EXPECT_EQ(render(*entries),
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"A%20dir/\">A dir/</a>\n"
            "<a href=\"a&b\">a&amp;b</a>\n"
            "<a href=\"b.img.xz\">b.img.xz</a>\n"
            "<a href=\"link\">link</a>\n"  // a link to a directory gets no "/"
            "<a href=\"target/\">target/</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "</pre>\n");
}

TEST(ListingTest, LinksAreUrlPathsAndTextIsHtml) {
  // A name and a flag rather than a ListingEntry: g++ 12 misreads the strings of a
  // braced table of entries as possibly uninitialised.
  struct Case {
    const char* name;
    bool isDirectory;
    std::string line;
  };
  // Link and text follow different rules: & stays bare in the href but becomes an entity in the
  // text, while a tab is %09 in the href and raw in the text.
  const std::vector<Case> cases = {
      {"<script>\"'", false, "<a href=\"%3Cscript%3E%22%27\">&lt;script&gt;&#34;&#39;</a>\n"},
      {"q?#%", false, "<a href=\"q%3F%23%25\">q?#%</a>\n"},
      {"보드", true, "<a href=\"%EB%B3%B4%EB%93%9C/\">보드/</a>\n"},
      {"a:b", true, "<a href=\"./a:b/\">a:b/</a>\n"},
      {"keep-._~$&+,;=@", false, "<a href=\"keep-._~$&+,;=@\">keep-._~$&amp;+,;=@</a>\n"},
      {"tab\there", false, "<a href=\"tab%09here\">tab\there</a>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listingLine({c.name, c.isDirectory}), c.line);
  }
}

// On Linux the stream of an empty directory still yields "." and "..", so this also fails if those
// are not left out.
TEST(ListingTest, AnEmptyDirectoryIsJustThePreLines) {
  TempDir dir;
  UniqueDir stream(::opendir(dir.path().c_str()));
  ASSERT_NE(stream.get(), nullptr);
  auto entries = readListingEntries(stream.get());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(render(*entries), "<pre>\n</pre>\n");
}

}  // namespace
}  // namespace web
