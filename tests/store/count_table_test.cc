// The counts read in one statement: the same value for every path as a lookup
// of that path gives, on the store's own table and on tables made elsewhere.
#include "store/count_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.h"

namespace {

using store_testing::RawConnection;
using store_testing::StoreTest;
using testing_support::TempDir;

TEST(CountTable, FindsExactPathsOnly) {
  store::CountTable table;
  ASSERT_TRUE(table.append("/download/a", 3));
  ASSERT_TRUE(table.append("/download/a/b", 5));
  ASSERT_TRUE(table.append("/download/b", 7));
  EXPECT_FALSE(table.append("/download/b", 9)) << "a path twice";
  EXPECT_FALSE(table.append("/download/a/c", 9)) << "out of order";
  EXPECT_EQ(table.size(), 3u);
  const std::pair<const char*, std::int64_t> cases[] = {
      {"/download/a", 3}, {"/download/a/b", 5}, {"/download/b", 7}, {"/download/", 0},
      {"/download/a/", 0}, {"/download/A", 0}, {"/download/c", 0}, {"", 0},
  };
  for (const auto& [path, count] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(table.countOf(path), count);
  }
  EXPECT_EQ(store::CountTable().countOf("/download/a"), 0);
}

// Every path a lookup would be asked for, the table and the lookup agree.
void expectSameAsLookups(store::Database& database, const std::vector<std::string>& paths) {
  auto table = database.allCounts();
  ASSERT_TRUE(table) << table.error().message;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto looked = store::lookupDownloadCount(database, path);
    ASSERT_TRUE(looked) << looked.error().message;
    EXPECT_EQ(table->countOf(path), *looked);
  }
}

TEST_F(StoreTest, AllCountsAgreeWithLookups) {
  const std::vector<std::string> paths = {"/download/b.img.xz", "/download/a.img.xz", "/download/a.img.xz",
                                          "/download/\xc3\xa9.img.xz", "/download/Z.img.xz"};
  for (const auto& path : paths) increment(path);
  auto table = database_->allCounts();
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->size(), 4u);
  expectSameAsLookups(*database_, {"/download/a.img.xz", "/download/b.img.xz", "/download/\xc3\xa9.img.xz",
                                   "/download/Z.img.xz", "/download/z.img.xz", "/download/missing"});
}

// A table made by someone else: rows the store would never write still read
// as the lookup reads them, or the table is refused and lookups take over.
TEST(AllCounts, TablesMadeElsewhere) {
  struct Case {
    const char* name;
    const char* setup;
    bool readable;
  } cases[] = {
      {"a path twice, no key",
       "CREATE TABLE downloads (path TEXT, count INTEGER);"
       "INSERT INTO downloads VALUES ('/download/a', 5), ('/download/a', 9), ('/download/b', 1);",
       true},
      {"blob and NULL paths, text counts",
       "CREATE TABLE downloads (path TEXT, count);"
       "INSERT INTO downloads VALUES (CAST('/download/a' AS BLOB), 4), (NULL, 2), ('/download/b', '12');",
       true},
      {"case-insensitive paths",
       "CREATE TABLE downloads (path TEXT COLLATE NOCASE PRIMARY KEY, count INTEGER);"
       "INSERT INTO downloads VALUES ('/download/A', 5);",
       false},
      {"no count column", "CREATE TABLE downloads (path TEXT PRIMARY KEY, hits INTEGER);", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    store::Database database(dir / "metadata.db");
    ASSERT_TRUE(store::exec(database, c.setup));
    auto table = database.allCounts();
    EXPECT_EQ(table.has_value(), c.readable);
    if (c.readable) expectSameAsLookups(database, {"/download/a", "/download/b", "/download/c"});
  }
}

}  // namespace
