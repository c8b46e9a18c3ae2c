// The scan as the service runs it: the process-wide state, the configured image
// root and the store's counts. Kept apart so that code using the scan with its
// own lookup does not pull in the store.
#include "catalogue/scan.h"
#include "shell/options.h"
#include "store/count_table.h"
#include "store/store.h"

namespace catalogue {

void refreshImageList(const DirectoryHook& beforeListing) {
  // Every count in one statement before the walk, when the store can; else one
  // lookup per image as the walk finds it.
  CountLookup lookup;
  if (auto table = store::readAllDownloadCounts()) {
    lookup = [counts = std::make_shared<const store::CountTable>(std::move(*table))](
                 std::string_view downloadURL) -> std::expected<std::int64_t, std::string> {
      return counts->countOf(downloadURL);
    };
  } else {
    lookup = [](std::string_view downloadURL) -> std::expected<std::int64_t, std::string> {
      auto count = store::lookupDownloadCount(downloadURL);
      if (!count) {
        // Logged once by the store for a whole outage: the count stays 0 quietly.
        if (count.error().alreadyLogged) return 0;
        return std::unexpected(count.error().message);
      }
      return *count;
    };
  }
  refreshImageList(appState, shell::imageRootPath, lookup, beforeListing);
}

}  // namespace catalogue
