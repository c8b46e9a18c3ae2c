// The piece digests a Metalink asks DigestState for: read from the store's
// row, the last few kept for the next request, within their bounds.
#include "digest/digest_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "digest/image_digest.h"

#include "store/store.h"
#include "support/faulty_store.h"
#include "support/process.h"

namespace {

using namespace testing_support;

class PiecesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::openStore(dir_ / "metadata.db");
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE((*opened)->createDigestsTable().has_value());
    store_ = std::make_shared<FaultyStore>(*opened);
    state_.setPieceStore(store_);
  }

  // A stored digest of `url` with `count` pieces, each the SHA-256 of its number.
  digest::FileDigest save(const std::string& url, std::int64_t count) {
    digest::FileDigest d;
    d.size = count * digest::kPieceSize;
    d.modTime = 42;
    d.sha256 = digest::sha256Of(url);
    std::string pieces;
    for (std::int64_t i = 0; i < count; ++i) {
      const digest::Sha256Digest piece = digest::sha256Of(std::to_string(i));
      pieces.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    EXPECT_TRUE(store_->saveDigest({url, d.size, d.modTime, digest::toHex(d.sha256), pieces, std::nullopt, ""}));
    return d;
  }

  TempDir dir_;
  std::shared_ptr<FaultyStore> store_;
  digest::DigestState state_;
};

TEST_F(PiecesTest, TheLastFewAreKeptForTheDigestTheyBelongTo) {
  const std::size_t files = digest::DigestState::kRecentPieces + 1;
  std::vector<digest::FileDigest> digests;
  for (std::size_t i = 0; i < files; ++i) digests.push_back(save("/download/" + std::to_string(i), 2));
  for (std::size_t i = 0; i < files; ++i) {
    auto pieces = state_.pieces("/download/" + std::to_string(i), digests[i]);
    ASSERT_TRUE(pieces.has_value());
    ASSERT_EQ((*pieces)->size(), 2u);
    EXPECT_EQ((**pieces)[1], digest::sha256Of("1"));
  }
  EXPECT_EQ(store_->rowReads, static_cast<int>(files));
  // The newest are at hand; the oldest was let go and is read again.
  ASSERT_TRUE(state_.pieces("/download/" + std::to_string(files - 1), digests.back()).has_value());
  EXPECT_EQ(store_->rowReads, static_cast<int>(files));
  ASSERT_TRUE(state_.pieces("/download/0", digests[0]).has_value());
  EXPECT_EQ(store_->rowReads, static_cast<int>(files) + 1);

  // Another digest of a kept path is not given the kept pieces.
  digest::FileDigest other = digests[0];
  other.modTime = 43;
  auto mismatch = state_.pieces("/download/0", other);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, digest::PiecesError::Kind::gone);
  EXPECT_EQ(store_->rowReads, static_cast<int>(files) + 2);
}

TEST_F(PiecesTest, PiecesLargerThanTheBoundAreReadEachTime) {
  const std::int64_t count = digest::DigestState::kRecentPieceBytes / sizeof(digest::Sha256Digest) + 1;
  const digest::FileDigest huge = save("/download/huge", count);
  for (int i = 1; i <= 2; ++i) {
    auto pieces = state_.pieces("/download/huge", huge);
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ((*pieces)->size(), static_cast<std::size_t>(count));
    EXPECT_EQ(store_->rowReads, i);
  }
}

}  // namespace

namespace {

// When the store cannot give them, the pieces come from the file itself, one
// file read at a time: whoever waited behind that read gets what it kept,
// even once the file has gone.
TEST(PiecesFromFileTest, ReadOnceAndKeptForThoseWhoWaited) {
  testing_support::TempDir dir;
  const std::string path = dir / "a.img.xz";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(digest::kPieceSize + 1000, 'x');
  }
  auto read = digest::computeFileDigest(path);
  ASSERT_TRUE(read.has_value());
  const digest::FileDigest& current = *read;
  digest::DigestState state;

  auto first = state.piecesFromFile("/download/a.img.xz", path, current);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)->size(), 2u);
  EXPECT_EQ(**first, read->pieces);

  std::filesystem::remove(path);
  auto again = state.piecesFromFile("/download/a.img.xz", path, current);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, read->pieces);
  // Another digest of the same path is not given them: its file is read, and is gone.
  digest::FileDigest other = current;
  other.modTime += 1;
  EXPECT_FALSE(state.piecesFromFile("/download/a.img.xz", path, other).has_value());
}

}  // namespace
