// watchFiles: rescans the catalogue 2 s after the image tree stops changing.
#pragma once

namespace catalogue {

// Runs the watch loop for shell::imageRootPath; returns only when the watcher's
// streams end. Fatal when the watcher cannot start or the initial walk fails.
void watchFiles();

}  // namespace catalogue
