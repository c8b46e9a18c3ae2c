/*
 * Checks how a file name leads to a content type: the extension is cut from the name and looked up
 * in a table made of built-in types plus the host's globs2 and mime.types files. Most tests write
 * small host files into a temporary directory, build a private table through load and query it.
 * The last one uses the table shared by the whole process, which depends on the machine it runs
 * on.
 */
#include "web/mime_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace web {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

std::shared_ptr<const MimeTable> load(const std::vector<std::string>& globs,
                                      const std::vector<std::string>& mimeTypes) {
  // The views point into the caller's strings and these two vectors end with the call, so the
  // returned table must hold its own copies of whatever it keeps.
  std::vector<std::string_view> g(globs.begin(), globs.end());
  std::vector<std::string_view> m(mimeTypes.begin(), mimeTypes.end());
  return loadMimeTable(g, m);
}

// Neither host file exists, which must not be an error: the built-in entries alone remain, and an
// unknown, empty or bare-dot extension gives an empty type.
TEST(MimeTypesTest, BuiltInTableWithoutHostFiles) {
  TempDir dir;
  auto table = load({dir / "missing-globs2"}, {dir / "missing.types"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".avif", "image/avif"},       {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},         {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},        {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"}, {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".wasm", "application/wasm"},
      {".webp", "image/webp"},       {".xml", "text/xml; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},  // lower-cased on a miss
      {".xz", ""},                   {".md5sum", ""}, {"", ""}, {".", ""},
  };
  for (const auto& [extension, type] : cases) {
    SCOPED_TRACE(extension);
    EXPECT_EQ(table->lookup(extension), type);
  }
}

TEST(MimeTypesTest, GlobsEntriesNeverReplaceKnownOnesAndOnlyTheFirstGlobsFileCounts) {
  TempDir dir;
  // Lines are weight:type:glob, with an optional flag field. The first .xz line wins, and it also
  // has the higher weight. Only globs of the plain "*.ext" form count, so readme and *.so.[0-9]*
  // add nothing, and the malformed last line is skipped.
  writeFile(dir / "globs2",
            "# generated\n"
            "80:application/xhtml+xml:*.html\n"
            "60:application/x-xz:*.xz\n"
            "50:application/x-other-xz:*.xz\n"
            "50:text/x-md5:*.md5sum\n"
            "50:text/x-readme:readme\n"
            "60:application/x-sharedlib:*.so.[0-9]*\n"
            "50:text/x-csrc:*.c\n"
            "50:text/x-c++src:*.C:cs\n"
            "garbage line\n");
  writeFile(dir / "later-globs2", "50:application/x-never:*.never\n");
  writeFile(dir / "mime.types", "application/x-never-read\txz\n");
  // The missing first path is passed over and globs2 is the one used. With a globs file found,
  // mime.types is not consulted either, so its xz line must not show up below.
  auto table = load({dir / "no-such-globs2", dir / "globs2", dir / "later-globs2"}, {dir / "mime.types"});
  EXPECT_EQ(table->lookup(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(table->lookup(".xz"), "application/x-xz");
  EXPECT_EQ(table->lookup(".XZ"), "application/x-xz");
  EXPECT_EQ(table->lookup(".md5sum"), "text/x-md5; charset=utf-8");
  EXPECT_EQ(table->lookup(".c"), "text/x-csrc; charset=utf-8");
  // The exact spelling is tried before the lower-cased one: .C has its own entry, while .XZ has
  // none and falls back to .xz.
  EXPECT_EQ(table->lookup(".C"), "text/x-c++src; charset=utf-8");
  EXPECT_EQ(table->lookup(".never"), "");
  EXPECT_EQ(table->lookup(".so"), "");
}

// A line is a type followed by its extensions, and the text after # is dropped. The second file
// takes over xz but leaves txz from the first, and the missing file between them does not stop the
// reading.
TEST(MimeTypesTest, MimeTypesFilesReplaceEarlierEntriesInOrder) {
  TempDir dir;
  writeFile(dir / "first.types",
            "# comment xz\n"
            "application/x-xz\t\txz txz\n"
            "text/plain\ttxt md5sum # trailing comment\n"
            "application/xhtml+xml\thtml\n"
            "application/no-extensions\n");
  writeFile(dir / "second.types", "application/x-compressed-xz xz\n");
  auto table = load({dir / "no-globs2"}, {dir / "first.types", dir / "missing.types", dir / "second.types"});
  EXPECT_EQ(table->lookup(".xz"), "application/x-compressed-xz");
  EXPECT_EQ(table->lookup(".txz"), "application/x-xz");
  EXPECT_EQ(table->lookup(".md5sum"), "text/plain; charset=utf-8");
  EXPECT_EQ(table->lookup(".html"), "application/xhtml+xml");  // a mime.types file may replace a built-in
  EXPECT_EQ(table->lookup(".comment"), "");
}

// The dot belongs to the extension, and a name whose only dot comes first is all extension.
TEST(MimeTypesTest, ExtensionIsFromTheLastDot) {
  EXPECT_EQ(fileExtension("bookworm.img.xz"), ".xz");
  EXPECT_EQ(fileExtension("bookworm.img.xz.md5sum"), ".md5sum");
  EXPECT_EQ(fileExtension("README"), "");
  EXPECT_EQ(fileExtension(".hidden"), ".hidden");
}

TEST(MimeTypesTest, ProcessTableIsBuiltOnceAndKeepsTheBuiltIns) {
  const MimeTable& first = processMimeTable();
  // Comparing addresses proves that both calls return the same object, not just equal tables.
  EXPECT_EQ(&first, &processMimeTable());
  EXPECT_EQ(extensionContentType(".json"), "application/json");
}

}  // namespace
}  // namespace web
