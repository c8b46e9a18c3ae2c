#include "catalogue/app_state.h"

#include <algorithm>
#include <mutex>

namespace catalogue {

AppState appState;

std::shared_ptr<const BoardMap> AppState::snapshot() const {
  std::shared_lock lock(mutex);
  return imagesByBoard;
}

std::shared_ptr<const BoardMap> AppState::snapshot(std::vector<std::string>& sortedBoards) const {
  std::shared_ptr<const BoardMap> images;
  sortedBoards.clear();
  {
    std::shared_lock lock(mutex);
    images = imagesByBoard;
    sortedBoards.reserve(images->size());
    for (const auto& [board, files] : *images) sortedBoards.push_back(board);
    // The index page's order is fixed together with the reference it belongs to.
    std::sort(sortedBoards.begin(), sortedBoards.end());
  }
  return images;
}

void AppState::publish(std::shared_ptr<const BoardMap> images) {
  std::shared_ptr<const Decorator> decorator;
  {
    std::shared_lock lock(mutex);
    decorator = decorator_;
  }
  if (decorator && *decorator) images = (*decorator)(std::move(images));
  {
    std::unique_lock lock(mutex);
    imagesByBoard.swap(images);
  }
  // `images` now holds the replaced map; when this was its last reference the
  // map is freed here, outside the lock, so readers never wait for it.
}

bool AppState::publishIfCurrent(const std::shared_ptr<const BoardMap>& expected,
                                std::shared_ptr<const BoardMap> images) {
  {
    std::unique_lock lock(mutex);
    if (imagesByBoard != expected) return false;
    imagesByBoard.swap(images);
  }
  return true;  // the replaced map is freed here, outside the lock
}

void AppState::setDecorator(Decorator decorator) {
  auto shared = std::make_shared<const Decorator>(std::move(decorator));
  std::unique_lock lock(mutex);
  decorator_.swap(shared);
}

}  // namespace catalogue
