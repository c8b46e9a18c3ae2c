#include "digest/digest_state.h"

#include <algorithm>

namespace digest {

DigestState digestState;

std::string ImageFacts::shownSha256() const {
  if (!sidecarSha256.empty()) return std::string(sidecarSha256.view());
  if (computed) return toHex(computed->sha256);
  return {};
}

bool ImageFacts::mismatch() const {
  if (sidecarSha256.empty() || !computed) return false;
  const std::string mine = toHex(computed->sha256);
  const std::string_view published = sidecarSha256.view();
  return !std::equal(mine.begin(), mine.end(), published.begin(), published.end(),
                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

std::shared_ptr<const DigestMap> DigestState::snapshot() const {
  std::lock_guard lock(mutex_);
  return digests_;
}

void DigestState::publish(std::shared_ptr<const DigestMap> digests) {
  {
    std::lock_guard lock(mutex_);
    digests_.swap(digests);
  }
  // The replaced map is freed here, outside the lock.
}

namespace {

// Whether `info` already shows what `facts` would have the page show.
bool showsFacts(const catalogue::FileInfo& info, const ImageFacts& facts) {
  if (!facts.sidecarSha256.empty()) return info.sha256Equals(facts.sidecarSha256);
  if (facts.computed) return info.sha256Equals(facts.computed->sha256);
  return info.sha256Equals(std::string_view());
}

void show(catalogue::FileInfo& info, const ImageFacts& facts) {
  if (!facts.sidecarSha256.empty()) {
    info.setSHA256(facts.sidecarSha256);
  } else if (facts.computed) {
    info.setSHA256(facts.computed->sha256);
  } else {
    info.setSHA256(std::string_view());
  }
}

}  // namespace

std::shared_ptr<const catalogue::BoardMap> withDigests(std::shared_ptr<const catalogue::BoardMap> images,
                                                       const DigestMap& digests) {
  std::shared_ptr<catalogue::BoardMap> changed;
  for (const auto& [board, files] : *images) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto it = digests.find(files[i].DownloadURL());
      if (it == digests.end() || showsFacts(files[i], it->second)) continue;
      if (!changed) changed = std::make_shared<catalogue::BoardMap>(*images);
      show((*changed)[board][i], it->second);
    }
  }
  if (!changed) return images;
  return changed;
}

}  // namespace digest
