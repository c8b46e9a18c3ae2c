// The process-wide catalogue snapshot.
//
// A scan builds a complete BoardMap that only it can see and publishes it with
// publish(); readers take the current map with snapshot() and then use it
// without any lock. A published map is immutable and lives as long as its last
// reader holds it.
//
//   auto images = catalogue::appState.snapshot();   // shared_ptr<const BoardMap>
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "catalogue/file_info.h"

namespace catalogue {

struct AppState {
  mutable std::shared_mutex mutex;
  std::shared_ptr<const BoardMap> imagesByBoard = std::make_shared<const BoardMap>();

  // Takes the reference under the read lock.
  [[nodiscard]] std::shared_ptr<const BoardMap> snapshot() const;

  // Takes the reference and the board labels (byte-wise ascending) under the
  // read lock; nothing else runs under it.
  [[nodiscard]] std::shared_ptr<const BoardMap> snapshot(std::vector<std::string>& sortedBoards) const;

  // Replaces the reference under the write lock.
  void publish(std::shared_ptr<const BoardMap> images);
};

extern AppState appState;

}  // namespace catalogue
