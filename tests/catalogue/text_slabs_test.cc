// The catalogue's text slabs: every size comes back intact, freed slots are
// taken again, and slabs left empty go back to the system.
#include "catalogue/text_slabs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalogue/file_info.h"

namespace catalogue {
namespace {

constexpr std::size_t kSlab = 64 * 1024;

std::string pattern(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return bytes;
}

struct Text {
  void* block;
  std::string want;
};

Text make(std::size_t size, std::size_t seed) {
  Text t{allocateText(size), pattern(size, seed)};
  std::memcpy(t.block, t.want.data(), size);
  return t;
}

bool intact(const Text& t) { return std::memcmp(t.block, t.want.data(), t.want.size()) == 0; }

TEST(TextSlabs, EverySizeComesBackIntactAndAllOfItGoesBack) {
  const TextSlabStats before = textSlabStats();
  // Both sides of every boundary: the grain, the largest slot, a slab, a page.
  const std::size_t sizes[] = {1, 7, 8, 9, 15, 16, 17, 60, 63, 64, 65, 1016, 1023, kLargestSlot, kLargestSlot + 1,
                               4095, 4096, 5000, kSlab - 1, kSlab, kSlab + 1, 300'000};
  std::vector<Text> texts;
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t size : sizes) texts.push_back(make(size, round * 100 + size));
  }
  for (const Text& t : texts) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.block) % 8, 0u) << t.want.size();
    EXPECT_TRUE(intact(t)) << t.want.size();
  }
  EXPECT_EQ(textSlabStats().liveTexts, before.liveTexts + texts.size());
  for (const Text& t : texts) freeText(t.block);
  freeText(nullptr);
  const TextSlabStats after = textSlabStats();
  EXPECT_EQ(after.liveTexts, before.liveTexts);
  EXPECT_LE(after.mappedBytes, before.mappedBytes + kSlab) << "at most one empty slab is kept";
}

TEST(TextSlabs, FreedSlotsAreTakenAgainAndEmptySlabsGoBack) {
  const TextSlabStats before = textSlabStats();
  constexpr std::size_t kCount = 20'000;  // about 20 slabs of 62-byte texts
  std::vector<Text> texts;
  for (std::size_t i = 0; i < kCount; ++i) texts.push_back(make(58 + i % 5, i));
  const std::size_t full = textSlabStats().mappedBytes;
  EXPECT_GE(full, before.mappedBytes + 15 * kSlab);
  EXPECT_LE(full, before.mappedBytes + 25 * kSlab) << "densely packed";

  // Every other one goes: no slab is empty, and the others stay as they were.
  for (std::size_t i = 1; i < kCount; i += 2) freeText(texts[i].block);
  EXPECT_EQ(textSlabStats().mappedBytes, full);
  for (std::size_t i = 1; i < kCount; i += 2) texts[i] = make(58 + i % 5, i + 1);
  EXPECT_EQ(textSlabStats().mappedBytes, full) << "the new texts took the freed slots";
  for (const Text& t : texts) ASSERT_TRUE(intact(t));

  // The new ones go again, then the first half of the first ones: the slabs
  // that held only those go back while the rest stays intact.
  for (std::size_t i = 1; i < kCount; i += 2) freeText(texts[i].block);
  for (std::size_t i = 0; i < kCount / 2; i += 2) freeText(texts[i].block);
  EXPECT_LE(textSlabStats().mappedBytes, full - 8 * kSlab);
  for (std::size_t i = kCount / 2; i < kCount; i += 2) ASSERT_TRUE(intact(texts[i]));
  for (std::size_t i = kCount / 2; i < kCount; i += 2) freeText(texts[i].block);
  EXPECT_EQ(textSlabStats().liveTexts, before.liveTexts);
  EXPECT_LE(textSlabStats().mappedBytes, before.mappedBytes + kSlab);
}

// What the catalogue does with them: entries copied, shared with the digester's
// keys and dropped in any order.
TEST(TextSlabs, CatalogueTextsOutliveTheEntriesThatMadeThem) {
  const TextSlabStats before = textSlabStats();
  const auto group = std::make_shared<const ImageGroup>(ImageGroup{"B", "R", "V"});
  std::vector<SharedText> keys;
  {
    std::vector<FileInfo> entries;
    for (int i = 0; i < 5'000; ++i) {
      entries.emplace_back(group, "/download/b/r/v/image-" + std::to_string(i) + ".img.xz");
      if (i % 3 == 0) entries.back().setChecksum("not hex " + std::to_string(i));  // packed again
      if (i % 7 == 0) keys.push_back(entries.back().sharedDownloadURL());
    }
    std::vector<FileInfo> copy = entries;
    entries.clear();
    for (std::size_t i = 0; i < copy.size(); ++i) {
      ASSERT_EQ(copy[i].DownloadURL(), "/download/b/r/v/image-" + std::to_string(i) + ".img.xz");
      if (i % 3 == 0) {
        ASSERT_EQ(copy[i].Checksum(), "not hex " + std::to_string(i));
      }
    }
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    EXPECT_EQ(keys[k].view(), "/download/b/r/v/image-" + std::to_string(k * 7) + ".img.xz");
  }
  keys.clear();
  EXPECT_EQ(textSlabStats().liveTexts, before.liveTexts);
  EXPECT_LE(textSlabStats().mappedBytes, before.mappedBytes + kSlab);
}

}  // namespace
}  // namespace catalogue
