// The digester's flat map of facts: lookups across the table's growth,
// copies that stay apart, and the facts each entry keeps.
#include "digest/digest_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string urlOf(std::size_t n) { return "/download/board/release/variant/image-" + std::to_string(n) + ".img.xz"; }

digest::FileDigest digestOf(std::int64_t n, bool extract) {
  digest::FileDigest d;
  d.size = n;
  d.modTime = -n;
  d.sha256 = digest::sha256Of("whole" + std::to_string(n));
  if (extract) {
    d.extractSize = n * 3;
    d.extractSha256 = digest::sha256Of("extract" + std::to_string(n));
  }
  d.stored = n % 2 == 0;
  return d;
}

// Every entry is found, and no other text is, at each size around the points
// where the table grows (grown one by one) and with room made at once.
TEST(DigestMapTest, FindsEveryEntryAcrossGrowth) {
  for (const bool reserved : {false, true}) {
    for (const std::size_t count : {0u, 1u, 2u, 5u, 6u, 7u, 8u, 9u, 13u, 17u, 100u, 1000u, 4097u}) {
      digest::DigestMap map;
      if (reserved) map.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        auto [it, added] = map.insert_or_assign(urlOf(i), digest::ImageFacts(static_cast<std::int64_t>(i), 0));
        ASSERT_TRUE(added);
        ASSERT_EQ(it->first.view(), urlOf(i));
      }
      ASSERT_EQ(map.size(), count);
      EXPECT_EQ(map.empty(), count == 0);
      for (std::size_t i = 0; i < count; ++i) {
        auto it = map.find(urlOf(i));
        ASSERT_NE(it, map.end()) << count << " " << i;
        EXPECT_EQ(it->second.size(), static_cast<std::int64_t>(i));
      }
      EXPECT_EQ(map.find(urlOf(count)), map.end());
      EXPECT_EQ(map.find(""), map.end());
      EXPECT_EQ(map.find(urlOf(0) + "x"), map.end());
      // Iteration visits every entry once, in the order added.
      std::size_t i = 0;
      for (const auto& [url, facts] : map) EXPECT_EQ(url.view(), urlOf(i++));
      EXPECT_EQ(i, count);
    }
  }
}

TEST(DigestMapTest, AssigningKeepsOneEntryAndCopiesStayApart) {
  digest::DigestMap map;
  map[urlOf(1)] = digest::ImageFacts(10, 20, "aa");
  auto [it, added] = map.insert_or_assign(urlOf(1), digest::ImageFacts(11, 21));
  EXPECT_FALSE(added);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(it->second.size(), 11);
  EXPECT_EQ(it->second.sidecarSha256(), "");
  EXPECT_EQ(&map[urlOf(1)], &it->second);

  digest::DigestMap copy = map;
  copy.find(urlOf(1))->second.setComputed(digestOf(12, true));
  EXPECT_EQ(map.at(urlOf(1)).computed(), nullptr);
  ASSERT_NE(copy.at(urlOf(1)).computed(), nullptr);
  EXPECT_EQ(copy.at(urlOf(1)).size(), 12);
  EXPECT_THROW((void)map.at(urlOf(2)), std::out_of_range);
  EXPECT_TRUE(map.contains(urlOf(1)));
}

TEST(ImageFactsTest, KeepsTheFileSidecarAndDigests) {
  const digest::ImageFacts seen(5, 6, "ABC");
  EXPECT_EQ(seen.size(), 5);
  EXPECT_EQ(seen.modTime(), 6);
  EXPECT_EQ(seen.sidecarSha256(), "ABC");
  EXPECT_EQ(seen.computed(), nullptr);
  EXPECT_EQ(seen.shownSha256(), "ABC");
  EXPECT_FALSE(seen.mismatch());

  for (const bool extract : {false, true}) {
    const digest::FileDigest d = digestOf(7, extract);
    digest::ImageFacts f(1, 2, "a sidecar's text");
    f.setComputed(d);
    // Setting the digest leaves what is kept beside it as it was.
    EXPECT_EQ(f.sidecarSha256(), "a sidecar's text");
    f = digest::ImageFacts(1, 2);
    f.setComputed(d);
    // The file's size and time are the digest's once it is known.
    EXPECT_EQ(f.size(), 7);
    EXPECT_EQ(f.modTime(), -7);
    ASSERT_NE(f.computed(), nullptr);
    EXPECT_EQ(f.computed()->sha256, d.sha256);
    EXPECT_EQ(f.computed()->extractSize, d.extractSize);
    EXPECT_EQ(f.computed()->extractSha256, d.extractSha256);
    EXPECT_EQ(f.computed()->stored, d.stored);
    EXPECT_EQ(f.shownSha256(), digest::toHex(d.sha256));
    EXPECT_EQ(f, digest::ImageFacts(7, -7, "", d));
  }

  // A published digest of either case against the computed one.
  const digest::FileDigest d = digestOf(8, true);
  std::string upper = digest::toHex(d.sha256);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(digest::ImageFacts(8, -8, upper, d).mismatch());
  EXPECT_TRUE(digest::ImageFacts(8, -8, std::string(64, 'f'), d).mismatch());
  EXPECT_EQ(digest::ImageFacts(8, -8, upper, d).shownSha256(), upper);
}

// Two facts are the same only when everything a reader sees is.
TEST(ImageFactsTest, EqualOnlyWhenAllTheSame) {
  const digest::FileDigest d = digestOf(3, true);
  const digest::ImageFacts base(3, -3, "s", d);
  digest::FileDigest other = d;
  other.extractSha256.reset();
  digest::FileDigest unstored = d;
  unstored.stored = !d.stored;
  const std::vector<digest::ImageFacts> different = {
      digest::ImageFacts(3, -3, "s"),           digest::ImageFacts(3, -3, "t", d),
      digest::ImageFacts(3, -3, "", d),         digest::ImageFacts(3, -3, "s", other),
      digest::ImageFacts(3, -3, "s", unstored), digest::ImageFacts(4, -3, "s"),
  };
  EXPECT_EQ(base, digest::ImageFacts(3, -3, "s", d));
  for (const auto& f : different) EXPECT_FALSE(f == base);
}

}  // namespace

namespace {

// The extract size reads as the optional it stands for, at the edges too.
TEST(OptionalSizeTest, ReadsAsAnOptionalSize) {
  const digest::OptionalSize none;
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(std::optional<std::int64_t>(none), std::nullopt);
  EXPECT_EQ(none.value_or(-1), -1);
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{1}, INT64_MAX}) {
    const digest::OptionalSize some(size);
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(*some, size);
    EXPECT_EQ(std::optional<std::int64_t>(some), size);
    EXPECT_EQ(digest::OptionalSize(std::optional<std::int64_t>(size)), some);
    EXPECT_FALSE(some == none);
  }
  EXPECT_EQ(digest::OptionalSize(std::optional<std::int64_t>()), none);
  digest::OptionalSize reset(5);
  reset.reset();
  EXPECT_EQ(reset, none);
}

}  // namespace
