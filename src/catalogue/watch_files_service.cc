// watchFiles as the service runs it: the configured image root and the
// process-wide scan. Kept apart so that the watch loop links without the store.
#include "catalogue/scan.h"
#include "catalogue/watch_files.h"
#include "shell/options.h"

namespace catalogue {

void watchFiles() {
  watchFiles(shell::imageRootPath, [](const DirectoryHook& beforeListing) { refreshImageList(beforeListing); },
             kQuietPeriod);
}

}  // namespace catalogue
