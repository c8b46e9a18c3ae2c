// The last rendered index page, kept with what it was rendered from.
//
// A page depends only on the template file's bytes and the catalogue snapshot
// it was rendered with, so while both are the same the kept bytes are the
// page. The snapshot is compared by identity (a scan always publishes a new
// map), the template by its bytes, which the caller has just read.
//
//   auto page = keptPage.findOrRender(text, images, [&] { return render(text, images); });
//   if (page) w.writeSealed((*page)->bytes);
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "catalogue/file_info.h"
#include "http/sealed_bytes.h"

namespace web {

struct RenderedPage {
  std::string templateBytes;
  // Weak, so that a kept page does not keep a replaced catalogue alive; the
  // identity test still holds after the map is gone.
  std::weak_ptr<const catalogue::BoardMap> images;
  // The whole output of the execution, cut where it failed if it failed;
  // sealed, so that every response sends these very pages.
  std::shared_ptr<const http::SealedBytes> bytes;
};

class KeptPage {
 public:
  // Renders the page for `templateBytes` and `images`, or gives the error for
  // the log line (the template does not parse).
  using Render = std::function<std::expected<std::shared_ptr<const http::SealedBytes>, std::string>()>;

  // The kept page when it was rendered from exactly these bytes and this
  // snapshot; otherwise `render` runs and its page is kept in place of the
  // last one. Renders run one at a time, so that requests arriving together
  // after a change wait for one render instead of each making its own.
  [[nodiscard]] std::expected<std::shared_ptr<const RenderedPage>, std::string> findOrRender(
      std::string_view templateBytes, const std::shared_ptr<const catalogue::BoardMap>& images,
      const Render& render);

  // The size of the kept page, a hint for the buffer of the next render.
  [[nodiscard]] std::size_t keptSize() const;

 private:
  [[nodiscard]] std::shared_ptr<const RenderedPage> find(std::string_view templateBytes,
                                                         const std::shared_ptr<const catalogue::BoardMap>& images) const;

  mutable std::mutex mutex_;  // guards kept_ only
  std::shared_ptr<const RenderedPage> kept_;
  std::mutex renderMutex_;  // held while a page renders
};

}  // namespace web
