// What the digester knows about each image, published as one immutable map.
//
//   std::shared_ptr<const digest::DigestMap> digests = digest::digestState.snapshot();
//   auto it = digests->find(info.DownloadURL());
//   if (it != digests->end() && it->second.computed) ... it->second.computed->pieces ...
//
// Like the catalogue snapshot, a published map is never changed: the digester
// builds a new one and swaps it in; readers keep theirs as long as they need.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalogue/file_info.h"
#include "digest/image_digest.h"

namespace digest {

struct ImageFacts {
  std::int64_t size = 0;     // the file as the digester last saw it
  std::int64_t modTime = 0;  // nanoseconds since the epoch
  // The first field of name.img.xz.sha256, as published; empty without one.
  // (Kept small: there is one of these per image.)
  catalogue::SharedText sidecarSha256;
  // The digests of the file at this size and time; null until computed.
  std::shared_ptr<const FileDigest> computed;

  // What the page shows: the published digest, else the computed one, else "".
  [[nodiscard]] std::string shownSha256() const;
  // Both known and different (compared without regard to case).
  [[nodiscard]] bool mismatch() const;
};

// Looks texts up by any text type, so that a DownloadURL view finds its entry.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// DownloadURL -> facts, for every image of the catalogue the digester has seen.
// A key shares the bytes of the catalogue entry it was made from.
using DigestMap = std::unordered_map<catalogue::SharedText, ImageFacts, TextHash, std::equal_to<>>;

class DigestState {
 public:
  [[nodiscard]] std::shared_ptr<const DigestMap> snapshot() const;
  void publish(std::shared_ptr<const DigestMap> digests);

  // A reader that found a file no longer matching its digests asks the
  // digester to look at the files again soon rather than at its next round.
  void requestLook() { lookRequested_.store(true, std::memory_order_relaxed); }
  [[nodiscard]] bool takeLookRequest() { return lookRequested_.exchange(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> lookRequested_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<const DigestMap> digests_ = std::make_shared<const DigestMap>();
};

// The process-wide state the digester publishes into and the routes read.
extern DigestState digestState;

// `images` with each entry's SHA256 set from `digests` (its shownSha256, or
// kept as it is for an image the map does not know). Returns `images` itself
// when nothing changes.
[[nodiscard]] std::shared_ptr<const catalogue::BoardMap> withDigests(std::shared_ptr<const catalogue::BoardMap> images,
                                                                     const DigestMap& digests);

}  // namespace digest
