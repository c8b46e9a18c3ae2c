// The process-wide catalogue snapshot.
//
// A scan builds a complete BoardMap that only it can see and publishes it with
// publish(); readers take the current map with snapshot() and then use it
// without any lock. A published map is immutable and lives as long as its last
// reader holds it.
//
//   auto images = catalogue::appState.snapshot();   // shared_ptr<const BoardMap>
#pragma once

#include <functional>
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

  // Replaces the reference under the write lock. With a decorator set, the
  // map published is the decorator's result for `images`.
  void publish(std::shared_ptr<const BoardMap> images);

  // Replaces the reference only while it is still `expected`; false (and
  // nothing published) when another map came first. For a publisher that
  // derives a map from the current one.
  [[nodiscard]] bool publishIfCurrent(const std::shared_ptr<const BoardMap>& expected,
                                      std::shared_ptr<const BoardMap> images);

  // Gives every later publish() a chance to complete a new map before it is
  // seen (the digester adds the digests it knows), so that a rescan never
  // shows less than was known. The decorator returns its argument when it has
  // nothing to add, and must not publish itself.
  using Decorator = std::function<std::shared_ptr<const BoardMap>(std::shared_ptr<const BoardMap>)>;
  void setDecorator(Decorator decorator);

 private:
  std::shared_ptr<const Decorator> decorator_;  // under mutex
};

extern AppState appState;

}  // namespace catalogue
