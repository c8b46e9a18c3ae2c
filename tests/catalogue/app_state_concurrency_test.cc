#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/app_state.h"
#include "catalogue/scan.h"
#include "catalogue_test_support.h"
#include "support/process.h"

namespace catalogue {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

constexpr int kTrees = 4;             // tree k has boards B0 .. Bk
constexpr int kImagesPerBoard = 300;  // enough for a scan to read sidecars and counts on several threads
constexpr int kScansPerThread = 6;
constexpr int kReaders = 4;

// Every snapshot a reader sees must be a whole map: the initial empty one, or
// one that a scan of tree k published (k + 1 boards of kImagesPerBoard sorted
// records, each with the checksum and count of its own path). Returns a description of what is wrong, "" when nothing is.
std::string checkWhole(const BoardMap& images, const std::vector<std::string>& sortedBoards) {
  if (images.size() > static_cast<std::size_t>(kTrees)) return "too many boards";
  if (sortedBoards.size() != images.size()) return "labels do not match the map";
  if (!std::is_sorted(sortedBoards.begin(), sortedBoards.end())) return "labels out of order";
  for (std::size_t i = 0; i < sortedBoards.size(); ++i) {
    if (sortedBoards[i] != "B" + std::to_string(i)) return "missing board " + std::to_string(i);
    const auto& files = images.at(sortedBoards[i]);
    if (files.size() != static_cast<std::size_t>(kImagesPerBoard)) return "partial board";
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (f > 0 && files[f - 1].Variant() > files[f].Variant()) return "unsorted board";
      const std::string url(files[f].DownloadURL());
      if (files[f].Checksum() != "sum:" + url) return "wrong checksum for " + url;
      if (files[f].Count != static_cast<std::int64_t>(files[f].DownloadURL().size())) return "wrong count";
    }
  }
  return "";
}

TEST(AppStateConcurrency, ReadersSeeWholeSnapshotsWhileScansPublishAtOnce) {
  TempDir tmp;
  catalogue_test::LogCapture log(tmp / "scan.log");
  std::vector<std::string> roots;
  for (int k = 0; k < kTrees; ++k) {
    roots.push_back(tmp / ("tree" + std::to_string(k)));
    for (int b = 0; b <= k; ++b) {
      for (int i = 0; i < kImagesPerBoard; ++i) {
        const std::string rel = "b" + std::to_string(b) + "/jammy/v" + std::to_string(i) + "/a.img.xz";
        writeFile(roots.back() + "/" + rel, "");
        writeFile(roots.back() + "/" + rel + ".md5sum", "sum:/download/" + rel + "  a.img.xz\n");
      }
    }
  }
  std::atomic<long> lookups{0};
  const CountLookup lookup = [&](std::string_view url) -> std::expected<std::int64_t, std::string> {
    lookups.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::int64_t>(url.size());
  };

  AppState state;
  std::atomic<int> scannersLeft{kTrees};
  std::vector<std::thread> threads;
  for (int k = 0; k < kTrees; ++k) {
    threads.emplace_back([&, k] {
      for (int n = 0; n < kScansPerThread; ++n) refreshImageList(state, roots[k], lookup);
      scannersLeft.fetch_sub(1);
    });
  }
  std::vector<std::string> failures(kReaders);
  std::vector<long> reads(kReaders, 0);
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      // Hold on to an older snapshot across publishes: it must stay intact.
      std::vector<std::string> heldBoards;
      auto held = state.snapshot(heldBoards);
      while (scannersLeft.load() > 0 && failures[r].empty()) {
        std::vector<std::string> boards;
        auto images = r % 2 ? state.snapshot(boards) : state.snapshot();
        if (r % 2 == 0) {
          for (const auto& [board, files] : *images) boards.push_back(board);
          std::sort(boards.begin(), boards.end());
        }
        failures[r] = checkWhole(*images, boards);
        if (failures[r].empty()) failures[r] = checkWhole(*held, heldBoards);
        if (++reads[r] % 64 == 0) held = state.snapshot(heldBoards);
      }
    });
  }
  for (auto& t : threads) t.join();

  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(failures[r], "") << "reader " << r << " after " << reads[r] << " reads";
  std::vector<std::string> boards;
  auto last = state.snapshot(boards);
  EXPECT_EQ(checkWhole(*last, boards), "");
  EXPECT_FALSE(last->empty());
  EXPECT_EQ(lookups.load(), static_cast<long>(kScansPerThread * kImagesPerBoard * (kTrees * (kTrees + 1) / 2)));
  // Every scan logged its start and its completion, each line whole.
  const auto lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "이미지 목록을 갱신합니다..."), kTrees * kScansPerThread);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "이미지 목록 갱신 완료."), kTrees * kScansPerThread);
}

}  // namespace
}  // namespace catalogue
