#include "web/kept_page.h"

namespace web {
namespace {

// Owner equivalence: the same control block, even once the map is gone, so a
// new map that happens to reuse a freed address never matches.
bool sameSnapshot(const std::weak_ptr<const catalogue::BoardMap>& kept,
                  const std::shared_ptr<const catalogue::BoardMap>& images) {
  return !kept.owner_before(images) && !images.owner_before(kept);
}

}  // namespace

std::shared_ptr<const RenderedPage> KeptPage::find(std::string_view templateBytes,
                                                   const std::shared_ptr<const catalogue::BoardMap>& images) const {
  std::shared_ptr<const RenderedPage> kept;
  {
    std::lock_guard lock(mutex_);
    kept = kept_;
  }
  if (kept && sameSnapshot(kept->images, images) && kept->templateBytes == templateBytes) return kept;
  return nullptr;
}

std::size_t KeptPage::keptSize() const {
  std::lock_guard lock(mutex_);
  return kept_ ? kept_->bytes->size() : 0;
}

std::expected<std::shared_ptr<const RenderedPage>, std::string> KeptPage::findOrRender(
    std::string_view templateBytes, const std::shared_ptr<const catalogue::BoardMap>& images, const Render& render) {
  if (auto kept = find(templateBytes, images)) return kept;
  std::lock_guard rendering(renderMutex_);
  if (auto kept = find(templateBytes, images)) return kept;  // rendered while this request waited
  auto bytes = render();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto page = std::make_shared<const RenderedPage>(
      RenderedPage{.templateBytes = std::string(templateBytes), .images = images, .bytes = std::move(*bytes)});
  std::lock_guard lock(mutex_);
  kept_ = page;
  return page;
}

}  // namespace web
