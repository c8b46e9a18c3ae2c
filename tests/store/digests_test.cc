// The digests table: rows kept whole across connections and replaced by path.
#include "store/backend.h"
#include "store/digests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "store/database.h"
#include "store_fixture.h"
#include "support/process.h"

namespace {

using namespace testing_support;

TEST(DigestsTable, RowsSurviveAReopenAndAreReplacedByPath) {
  TempDir dir;
  const std::string file = dir / "metadata.db";
  store::DigestRow damaged{"/download/b/c/v/x.img.xz", 10, 1'700'000'000'123'456'789,
                           std::string(64, 'a'), std::string(32, '\x01'), std::nullopt, ""};
  // Piece hashes are raw bytes: NUL and high bytes must come back as stored.
  std::string pieces(64, '\0');
  pieces[5] = '\xff';
  store::DigestRow good{"/download/b/c/v/y.img.xz", 5'000'000, 42, std::string(64, 'b'), pieces, 9'000'000,
                        std::string(64, 'c')};
  {
    auto db = store::openDatabase(file);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->createDigestsTable().has_value());
    ASSERT_TRUE((*db)->createDigestsTable().has_value());  // again: the table exists
    ASSERT_TRUE((*db)->saveDigest(damaged).has_value());
    ASSERT_TRUE((*db)->saveDigest(good).has_value());
    good.sha256 = std::string(64, 'd');
    ASSERT_TRUE((*db)->saveDigest(good).has_value());  // same path: replaced
  }
  auto db = store::openDatabase(file);
  ASSERT_TRUE(db.has_value());
  auto rows = (*db)->loadDigests();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  for (const store::DigestRow& row : *rows) {
    const store::DigestRow& want = row.path == damaged.path ? damaged : good;
    SCOPED_TRACE(row.path);
    store_testing::expectSameDigestRow(row, want);
  }
}

TEST(DigestsTable, FailuresAreValues) {
  TempDir dir;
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
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_TRUE(store::incrementDownloadCount(**db, "/download/a").has_value());  // heals onto a new file
  const store::DigestRow row{"/download/a", 1, 2, std::string(64, 'a'), std::string(32, 'p'), std::nullopt, ""};
  auto saved = (*db)->saveDigest(row);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  auto rows = (*db)->loadDigests();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
}

}  // namespace
