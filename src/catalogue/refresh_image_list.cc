// The scan as the service runs it: the process-wide state, the configured image
// root and the store's counts. Kept apart so that code using the scan with its
// own lookup does not pull in the store.
#include "catalogue/scan.h"
#include "shell/options.h"
#include "store/store.h"

namespace catalogue {

void refreshImageList(const DirectoryHook& beforeListing) {
  refreshImageList(appState, shell::imageRootPath,
                   [](std::string_view downloadURL) -> std::expected<std::int64_t, std::string> {
                     auto count = store::lookupDownloadCount(downloadURL);
                     if (!count) {
                       // Logged once by the store for a whole outage: the count stays 0 quietly.
                       if (count.error().alreadyLogged) return 0;
                       return std::unexpected(count.error().message);
                     }
                     return *count;
                   },
                   beforeListing);
}

}  // namespace catalogue
