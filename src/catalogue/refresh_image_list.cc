// The scan as the service runs it: the process-wide state, the configured image
// root and the store's counts. Kept apart so that code using the scan with its
// own lookup does not pull in the store.
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/memory.h"
#include "catalogue/scan.h"
#include "shell/options.h"
#include "store/count_table.h"
#include "store/store.h"

namespace catalogue {
namespace {

void scanWithStoredCounts(const DirectoryHook& beforeListing) {
  // While the count database is out of reach (the store logged that once), an
  // image keeps the count the page showed before, rather than dropping to 0.
  // The map of those counts is made only when an outage needs it; lookups
  // run on several threads.
  const std::shared_ptr<const BoardMap> previous = appState.snapshot();
  std::once_flag indexed;
  std::unordered_map<std::string_view, std::int64_t> shown;
  auto shownBefore = [&](std::string_view downloadURL) -> std::int64_t {
    std::call_once(indexed, [&] {
      for (const auto& [board, files] : *previous)
        for (const FileInfo& file : files) shown.emplace(file.DownloadURL(), file.Count);
    });
    auto it = shown.find(downloadURL);
    return it == shown.end() ? 0 : it->second;
  };
  // Every count in one statement before the walk, when the store can; else one
  // lookup per image as the walk finds it.
  CountLookup lookup;
  if (auto table = store::readAllDownloadCounts()) {
    lookup = [counts = std::make_shared<const store::CountTable>(std::move(*table))](
                 std::string_view downloadURL) -> std::expected<std::int64_t, std::string> {
      return counts->countOf(downloadURL);
    };
  } else {
    lookup = [&](std::string_view downloadURL) -> std::expected<std::int64_t, std::string> {
      auto count = store::lookupDownloadCount(downloadURL);
      if (!count) {
        if (count.error().alreadyLogged) return shownBefore(downloadURL);
        return std::unexpected(count.error().message);
      }
      return *count;
    };
  }
  refreshImageList(appState, shell::imageRootPath, lookup, beforeListing);
}

}  // namespace

void refreshImageList(const DirectoryHook& beforeListing) {
  scanWithStoredCounts(beforeListing);
  // The scan's own records, the counts it read and, most of the time, the
  // catalogue it replaced are all freed by now.
  base::returnFreedMemory();
}

}  // namespace catalogue
