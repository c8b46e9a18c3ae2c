#include "digest/digest_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

void DigestState::setPieceStore(std::shared_ptr<store::Backend> store) {
  std::lock_guard lock(piecesMutex_);
  pieceStore_ = std::move(store);
}

void DigestState::holdPieces(const catalogue::SharedText& url, const FileDigest& digest,
                             std::vector<Sha256Digest> pieces) {
  Pieces held{digest.size, digest.modTime, digest.sha256,
              std::make_shared<const std::vector<Sha256Digest>>(std::move(pieces))};
  std::lock_guard lock(piecesMutex_);
  held_.insert_or_assign(url, std::move(held));
}

void DigestState::releasePieces(std::string_view url) {
  std::lock_guard lock(piecesMutex_);
  if (auto it = held_.find(url); it != held_.end()) held_.erase(it);
}

void DigestState::requestRehash(std::string_view url) {
  {
    std::lock_guard lock(mutex_);
    if (std::find(rehash_.begin(), rehash_.end(), url) == rehash_.end()) rehash_.emplace_back(url);
  }
  requestLook();
}

std::vector<std::string> DigestState::takeRehashRequests() {
  std::lock_guard lock(mutex_);
  return std::exchange(rehash_, {});
}

void DigestState::keepRecent(std::string_view url, Pieces pieces) {
  const std::size_t bytes = pieces.list->size() * sizeof(Sha256Digest);
  if (bytes > kRecentPieceBytes) return;
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if (it->first != url) continue;
    recentBytes_ -= it->second.list->size() * sizeof(Sha256Digest);
    recent_.erase(it);
    break;
  }
  recent_.emplace_front(std::string(url), std::move(pieces));
  recentBytes_ += bytes;
  while (recent_.size() > kRecentPieces || recentBytes_ > kRecentPieceBytes) {
    recentBytes_ -= recent_.back().second.list->size() * sizeof(Sha256Digest);
    recent_.pop_back();
  }
}

PieceList DigestState::findKept(std::string_view url, const FileDigest& digest) {
  if (auto it = held_.find(url); it != held_.end() && it->second.belongTo(digest)) return it->second.list;
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if (it->first != url || !it->second.belongTo(digest)) continue;
    recent_.splice(recent_.begin(), recent_, it);
    return it->second.list;
  }
  return nullptr;
}

std::expected<PieceList, PiecesError> DigestState::pieces(std::string_view url, const FileDigest& digest) {
  std::shared_ptr<store::Backend> store;
  {
    std::lock_guard lock(piecesMutex_);
    if (PieceList kept = findKept(url, digest)) return kept;
    store = pieceStore_;
  }
  if (!store) return std::unexpected(PiecesError{PiecesError::Kind::gone, {}});
  // Outside the lock: the store may take its time.
  auto row = store->loadDigest(url);
  if (!row) return std::unexpected(PiecesError{PiecesError::Kind::failed, std::move(row.error())});
  const std::size_t count = static_cast<std::size_t>((digest.size + kPieceSize - 1) / kPieceSize);
  if (!*row || (*row)->size != digest.size || (*row)->modTime != digest.modTime ||
      fromHex((*row)->sha256) != digest.sha256 || (*row)->pieces.size() != count * sizeof(Sha256Digest)) {
    return std::unexpected(PiecesError{PiecesError::Kind::gone, {}});
  }
  auto list = std::make_shared<std::vector<Sha256Digest>>(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy((*list)[i].data(), (*row)->pieces.data() + i * sizeof(Sha256Digest), sizeof(Sha256Digest));
  }
  Pieces found{digest.size, digest.modTime, digest.sha256, std::move(list)};
  std::lock_guard lock(piecesMutex_);
  keepRecent(url, found);
  return found.list;
}

std::optional<PieceList> DigestState::piecesFromFile(std::string_view url, const std::string& path,
                                                    const FileDigest& digest) {
  std::lock_guard reading(fileReadMutex_);
  {
    std::lock_guard lock(piecesMutex_);
    if (PieceList kept = findKept(url, digest)) return kept;
  }
  auto read = computeFileDigest(path);
  if (!read || read->size != digest.size || read->modTime != digest.modTime || read->sha256 != digest.sha256) {
    return std::nullopt;
  }
  Pieces found{digest.size, digest.modTime, digest.sha256,
               std::make_shared<const std::vector<Sha256Digest>>(std::move(read->pieces))};
  std::lock_guard lock(piecesMutex_);
  keepRecent(url, found);
  return found.list;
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
