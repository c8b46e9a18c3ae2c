// The digests table: rows kept whole across connections and replaced by path.
#include "store/backend.h"
#include "store/digests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "store/database.h"
#include "store/sqlite_handle.h"
#include "store_fixture.h"
#include "support/process.h"

namespace {

using namespace testing_support;

TEST(DigestsTable, RowsSurviveAReopenAndAreReplacedByPath) {
  TempDir dir;
  const std::string file = dir / "metadata.db";
  // The third value, about 1.7e18, is far above 2^53, so a trip through a double would change its
  // last digits and the comparison after the reopen would catch it.
  store::DigestRow damaged{"/download/b/c/v/x.img.xz", 10, 1'700'000'000'123'456'789,
                           std::string(64, 'a'), std::string(32, '\x01'), std::nullopt, ""};
  // Piece hashes are raw bytes: NUL and high bytes must come back as stored.
  std::string pieces(64, '\0');
  pieces[5] = '\xff';
  // This row fills the optional number and the last string, which the first row leaves as nullopt
  // and empty, so both forms go through the file and back.
  store::DigestRow good{"/download/b/c/v/y.img.xz", 5'000'000, 42, std::string(64, 'b'), pieces, 9'000'000,
                        std::string(64, 'c')};
  {
    // The handle lives only in this block; the rows read further down come through a second
    // openDatabase call on the same path.
    auto db = store::openDatabase(file);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->createDigestsTable().has_value());
    ASSERT_TRUE((*db)->createDigestsTable().has_value());  // again: the table exists
    ASSERT_TRUE((*db)->saveDigest(damaged).has_value());
    ASSERT_TRUE((*db)->saveDigest(good).has_value());
    // Changing `good` itself also moves the expectation: the loop at the end wants 'd', so a save
    // that kept the old 'b' fails there, and one that added a second row fails the size check.
    good.sha256 = std::string(64, 'd');
    ASSERT_TRUE((*db)->saveDigest(good).has_value());  // same path: replaced
  }
  auto db = store::openDatabase(file);
  ASSERT_TRUE(db.has_value());
  auto rows = (*db)->loadDigests();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  // Rows are matched by path, so the test does not depend on the order in which loadDigests
  // returns them.
  for (const store::DigestRow& row : *rows) {
    const store::DigestRow& want = row.path == damaged.path ? damaged : good;
    SCOPED_TRACE(row.path);
    store_testing::expectSameDigestRow(row, want);
  }
}

TEST(DigestsTable, FailuresAreValues) {
  TempDir dir;
  // SQLite creates a missing file but not a missing directory. Opening still succeeds here, and
  // the error comes from the first calls that need the file.
  auto db = store::openDatabase(dir / "missing-dir/metadata.db");
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE((*db)->createDigestsTable().has_value());
  EXPECT_FALSE((*db)->loadDigests().has_value());
}

TEST(DigestsTable, AHealedFileGetsTheTableAgain) {
  TempDir dir;
  const std::string file = dir / "metadata.db";
  auto db = store::openDatabase(file);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(store::exec(**db, store::createTableSQL).has_value());
  ASSERT_TRUE((*db)->createDigestsTable().has_value());
  ASSERT_TRUE(store::incrementDownloadCount(**db, "/download/a").has_value());
  // Unlinking removes only the name; a connection that is already open would still reach the old
  // file through its descriptor.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_TRUE(store::incrementDownloadCount(**db, "/download/a").has_value());  // heals onto a new file
  const store::DigestRow row{"/download/a", 1, 2, std::string(64, 'a'), std::string(32, 'p'), std::nullopt, ""};
  // No createDigestsTable call comes between the unlink and this save, so success means the table
  // was made again along the way.
  auto saved = (*db)->saveDigest(row);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  auto rows = (*db)->loadDigests();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
}

}  // namespace

// The start-up reads every count and every digest once; the connection that
// read them keeps none of those pages cached afterwards.
TEST(DigestsTable, ReadingAWholeTableLeavesNoPagesCached) {
  TempDir dir;
  const std::string file = dir / "metadata.db";
  store::Database database(file);
  ASSERT_TRUE(database.createTable().has_value());
  ASSERT_TRUE(database.createDigestsTable().has_value());
  {
    // The rows are written through a connection of their own, so the pages this insert touches do
    // not count in the cache measured below.
    auto filler = store::openConnection(file);
    ASSERT_TRUE(filler.has_value());
    // About 4 MB of rows in each table, twice SQLite's default cache.
    const char* fill =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
        " INSERT INTO downloads SELECT '/download/' || printf('%0200d', i), i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
        " INSERT INTO digests SELECT '/download/' || printf('%0100d', i), 2, i, printf('%064d', i),"
        " zeroblob(32), NULL, NULL FROM n;"
        "COMMIT;";
    ASSERT_EQ(sqlite3_exec(filler->get(), fill, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(filler->get());
  }
  // The lease ends when the lambda returns, which puts the connection back for the next read. The
  // figure is the bytes held by that connection's page cache.
  auto cached = [&] {
    auto lease = database.acquire();  // the idle connection that did the read
    int used = 0, highest = 0;
    sqlite3_db_status(lease->connection(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  auto counts = database.allCounts();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->size(), 20000u);
  // The limit is 262,144 bytes, while reading some 4 MB would otherwise leave a default cache of
  // about 2 MB full.
  EXPECT_LT(cached(), 256 * 1024);
  std::size_t rows = 0;
  ASSERT_TRUE(database.forEachDigest([&](const store::DigestSummary&) { ++rows; }).has_value());
  EXPECT_EQ(rows, 20000u);
  EXPECT_LT(cached(), 256 * 1024);
  // With a second connection in the pool, `cached` might have measured one that had read nothing.
  EXPECT_EQ(database.idleCount(), 1u) << "one connection did it all";
}
