// Time of one catalogue scan over generated image trees of 1,000 and 100,000
// images (each with its sidecar), with a stub count lookup and with a populated
// store, next to the walk alone (every entry examined, and as the scan walks:
// listed types only) and to a plain find + cat over the sidecars.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "catalogue/scan.h"
#include "shell/log.h"
#include "store/database.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBoards = 10;
constexpr int kVariants = 10;
constexpr const char* kCodenames[] = {"focal", "jammy", "noble"};
constexpr int kCodenameCount = 3;

struct Tree {
  std::string dir;   // holds root/ and metadata.db
  std::string root;  // the image root
  std::vector<std::string> urls;
};

std::string relativeImage(int i) {
  const int board = i % kBoards, codename = (i / kBoards) % kCodenameCount,
            variant = (i / (kBoards * kCodenameCount)) % kVariants;
  return "qubrix" + std::to_string(board) + "/" + kCodenames[codename] + "/desktop-v" + std::to_string(variant) +
         "/image-" + std::to_string(i) + ".img.xz";
}

// root/board/codename/variant/image-N.img.xz plus image-N.img.xz.md5sum, made
// once per size and removed when the process ends.
const Tree& treeOf(int images) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& slot = trees[images];
  if (slot) return *slot;
  char pattern[] = "/tmp/imgserve-scan-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  slot = std::make_unique<Tree>(Tree{pattern, std::string(pattern) + "/root", {}});
  for (int i = 0; i < images; ++i) {
    const std::string rel = relativeImage(i);
    const fs::path image = slot->root + "/" + rel;
    fs::create_directories(image.parent_path());
    std::ofstream(image) << "xz";
    std::ofstream(image.string() + ".md5sum") << "0123456789abcdef0123456789abcdef  " << image.filename().string() << "\n";
    slot->urls.push_back("/download/" + rel);
  }
  static struct Cleanup {
    ~Cleanup() {
      for (auto& [n, tree] : trees) {
        std::error_code ec;
        fs::remove_all(tree->dir, ec);
      }
    }
  } cleanup;
  return *slot;
}

// The store of a tree, with a row for every image, in one transaction.
std::shared_ptr<store::Database> storeOf(const Tree& tree) {
  static std::map<std::string, std::shared_ptr<store::Database>> stores;
  auto& slot = stores[tree.dir];
  if (slot) return slot;
  auto database = store::openDatabase(tree.dir + "/metadata.db");
  if (!database) std::abort();
  if (!store::exec(**database, store::createTableSQL)) std::abort();
  std::string sql = "BEGIN; INSERT INTO downloads (path, count) VALUES ";
  for (std::size_t i = 0; i < tree.urls.size(); ++i) {
    sql += (i ? ",('" : "('") + tree.urls[i] + "'," + std::to_string(i + 1) + ")";
  }
  sql += "; COMMIT;";
  if (!store::exec(**database, sql)) std::abort();
  slot = *database;
  return slot;
}

void silenceLog() {
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  shell::setLogDescriptor(devNull);
}

// Bytes allocated and not freed, large blocks (mapped on their own) included.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_Scan(benchmark::State& state) {
  silenceLog();
  const Tree& tree = treeOf(static_cast<int>(state.range(0)));
  const catalogue::CountLookup lookup = [](std::string_view) -> std::expected<std::int64_t, std::string> {
    return 7;
  };
  catalogue::AppState appState;
  std::size_t heapBefore = 0, heapAfter = 0;
  for (auto _ : state) {
    appState.publish(std::make_shared<const catalogue::BoardMap>());  // free the previous catalogue first
    heapBefore = heapInUse();
    catalogue::refreshImageList(appState, tree.root, lookup);
    heapAfter = heapInUse();
  }
  // Heap held by the published catalogue (records, texts, map) per image.
  state.counters["catalogue_bytes_per_image"] =
      static_cast<double>(heapAfter - heapBefore) / static_cast<double>(std::max<std::size_t>(tree.urls.size(), 1));
  std::size_t records = 0;
  const auto held = appState.snapshot();  // keeps the map alive for the loop
  for (const auto& [board, files] : *held) records += files.size();
  if (records != tree.urls.size()) state.SkipWithError("scan lost records");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records));
}

void BM_ScanWithStore(benchmark::State& state) {
  silenceLog();
  const Tree& tree = treeOf(static_cast<int>(state.range(0)));
  auto database = storeOf(tree);
  const catalogue::CountLookup lookup = [&](std::string_view url) -> std::expected<std::int64_t, std::string> {
    auto count = store::lookupDownloadCount(*database, url);
    if (!count) return std::unexpected(count.error().message);
    return *count;
  };
  catalogue::AppState appState;
  std::size_t heapBefore = 0, heapAfter = 0;
  for (auto _ : state) {
    appState.publish(std::make_shared<const catalogue::BoardMap>());  // free the previous catalogue first
    heapBefore = heapInUse();
    catalogue::refreshImageList(appState, tree.root, lookup);
    heapAfter = heapInUse();
  }
  // Heap held by the published catalogue (records, strings, map), as allocated.
  state.counters["catalogue_MiB"] = static_cast<double>(heapAfter - heapBefore) / (1024.0 * 1024.0);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree.urls.size()));
}

// The scan as the service runs it: every count read in one statement first,
// then looked up in that table as images are found.
void BM_ScanWithCountTable(benchmark::State& state) {
  silenceLog();
  const Tree& tree = treeOf(static_cast<int>(state.range(0)));
  auto database = storeOf(tree);
  catalogue::AppState appState;
  for (auto _ : state) {
    auto table = database->allCounts();
    if (!table) {
      state.SkipWithError(table.error().message.c_str());
      return;
    }
    const catalogue::CountLookup lookup = [&](std::string_view url) -> std::expected<std::int64_t, std::string> {
      return table->countOf(url);
    };
    catalogue::refreshImageList(appState, tree.root, lookup);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree.urls.size()));
}

void BM_WalkOnly(benchmark::State& state) {
  const Tree& tree = treeOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    long entries = 0;
    auto walked = catalogue::walkTree(tree.root, [&](const std::string&, const struct stat*,
                                                     const std::optional<catalogue::Error>&)
                                                     -> std::expected<void, catalogue::Error> {
      ++entries;
      return {};
    });
    benchmark::DoNotOptimize(entries);
    if (!walked) state.SkipWithError("walk failed");
  }
}

// The walk as the scan now takes it: directories read with their entry types,
// a status only for the first entry of each directory.
void BM_WalkListedTypes(benchmark::State& state) {
  const Tree& tree = treeOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    long entries = 0;
    auto walked = catalogue::walkEntries(tree.root, [&](const catalogue::WalkEntry&,
                                                        const std::optional<catalogue::Error>&)
                                                        -> std::expected<void, catalogue::Error> {
      ++entries;
      return {};
    });
    benchmark::DoNotOptimize(entries);
    if (!walked) state.SkipWithError("walk failed");
  }
}

// The floor a scan is measured against: a walk that reads every sidecar.
void BM_FindCatSidecars(benchmark::State& state) {
  const Tree& tree = treeOf(static_cast<int>(state.range(0)));
  const std::string command = "find " + tree.root + " -name '*.md5sum' -exec cat {} + >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
}

BENCHMARK(BM_Scan)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanWithStore)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanWithCountTable)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkOnly)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkListedTypes)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindCatSidecars)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
