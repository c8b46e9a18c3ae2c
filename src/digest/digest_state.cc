/*
 * Keeps what is known of each image's digests and hands it to readers on other threads. Whole maps
 * are published by a pointer swap under mutex_, which also guards the queue of rehash requests,
 * while piece digests have piecesMutex_. A request for pieces tries those in memory first, then
 * the store; piecesFromFile hashes the file instead, and what either one reads goes to keepRecent.
 * Neither the store nor the file is read with piecesMutex_ held. withDigests carries a map's facts
 * over into the catalogue's entries.
 */
#include "digest/digest_state.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace digest {

DigestState digestState;

ImageFacts::ImageFacts(std::int64_t size, std::int64_t modTime, std::string_view sidecarSha256,
                       const std::optional<FileDigest>& computed) {
  // setComputed replaces the whole of digest_, so the size and time are assigned after it; the
  // other way round the arguments would be overwritten.
  if (computed) setComputed(*computed);
  digest_.size = size;
  digest_.modTime = modTime;
  sidecar_ = catalogue::SharedBytes::make(sidecarSha256.size(), [&](char* bytes) {
    std::memcpy(bytes, sidecarSha256.data(), sidecarSha256.size());
  });
  sidecarSize_ = static_cast<std::uint32_t>(sidecarSha256.size());
}

void ImageFacts::setComputed(const FileDigest& digest) {
  digest_ = digest;
  computed_ = true;
}

std::string ImageFacts::shownSha256() const {
  if (sidecarSize_ != 0) return std::string(sidecarSha256());
  if (computed_) return toHex(digest_.sha256);
  return {};
}

bool ImageFacts::mismatch() const {
  if (sidecarSize_ == 0 || !computed_) return false;
  const std::string mine = toHex(digest_.sha256);
  const std::string_view published = sidecarSha256();
  // Only the published side is folded, which relies on toHex writing lower case. A published text
  // of another length counts as different.
  return !std::equal(mine.begin(), mine.end(), published.begin(), published.end(),
                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

bool operator==(const ImageFacts& a, const ImageFacts& b) {
  if (a.size() != b.size() || a.modTime() != b.modTime() || a.sidecarSha256() != b.sidecarSha256() ||
      a.computed_ != b.computed_) {
    return false;
  }
  // Without a computed digest the rest of digest_ means nothing, so it must not make two entries
  // differ.
  return !a.computed_ || a.digest_ == b.digest_;
}

// One entry per image of a large tree: the map's whole cost.
static_assert(sizeof(DigestMap::value_type) <= 120);

// With 13 slots, a hash of 2^63 starts at slot 6 (2^63 * 13 / 2^64 = 6.5, cut). The product needs
// 128 bits. A start depends on the table size, so a new size means placing every entry again.
std::size_t DigestMap::home(std::size_t hash) const {
  // The hash scaled to the table (its high bits pick the slot): any table
  // size, so that the table can be sized to its entries.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
}

// Linear probing that wraps at the end. It ends only because insert_or_assign and reserve keep a
// third of the slots empty; a full table would loop forever on an unknown url.
std::size_t DigestMap::slotOf(std::string_view url) const {
  std::size_t slot = home(TextHash{}(url));
  for (;;) {
    const std::uint32_t at = slots_[slot];
    if (at == kEmpty || entries_[at].first.view() == url) return slot;
    if (++slot == slots_.size()) slot = 0;
  }
}

DigestMap::const_iterator DigestMap::find(std::string_view url) const {
  // A map that never had an entry may have no slots at all, and slotOf would then read past the
  // table.
  if (entries_.empty()) return end();
  const std::uint32_t at = slots_[slotOf(url)];
  return at == kEmpty ? end() : begin() + at;
}

DigestMap::iterator DigestMap::find(std::string_view url) {
  return const_cast<iterator>(std::as_const(*this).find(url));
}

const ImageFacts& DigestMap::at(std::string_view url) const {
  auto it = find(url);
  if (it == end()) throw std::out_of_range("DigestMap::at");
  return it->second;
}

ImageFacts& DigestMap::operator[](const catalogue::SharedText& url) {
  auto it = find(url.view());
  if (it != end()) return it->second;
  return insert_or_assign(url, ImageFacts()).first->second;
}

std::pair<DigestMap::iterator, bool> DigestMap::insert_or_assign(const catalogue::SharedText& url, ImageFacts facts) {
  if (auto it = find(url.view()); it != end()) {
    // The entry keeps its position and its old key; only the facts are replaced.
    it->second = std::move(facts);
    return {it, false};
  }
  // At most two thirds of the slots in use, so that a probe stays short.
  if ((entries_.size() + 1) * 3 > slots_.size() * 2) rehash(std::max<std::size_t>(entries_.size() * 2, 8));
  // Growing comes before a slot is claimed, so a failed allocation here leaves no slot pointing at
  // an entry that was never added.
  if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<std::size_t>(entries_.size() * 2, 8));
  // Looked up only now, since a rehash above moves the slots.
  const std::size_t slot = slotOf(url.view());
  slots_[slot] = static_cast<std::uint32_t>(entries_.size());
  entries_.emplace_back(url, std::move(facts));
  return {end() - 1, true};
}

void DigestMap::reserve(std::size_t count) {
  if (count <= entries_.capacity()) return;
  entries_.reserve(count);
  if (count * 3 > slots_.size() * 2) rehash(count);
}

void DigestMap::rehash(std::size_t count) {
  if (count >= kEmpty) throw std::length_error("DigestMap: too many entries");
  // Half as many slots again, plus one: 8 entries get 13 slots. The eighth still fits (24 <= 26);
  // a ninth (27 > 26) makes insert_or_assign rehash for 16, giving 25 slots.
  slots_.assign(count + count / 2 + 1, kEmpty);
  for (std::size_t i = 0; i < entries_.size(); ++i) slots_[slotOf(entries_[i].first.view())] = static_cast<std::uint32_t>(i);
}

std::shared_ptr<const DigestMap> DigestState::snapshot() const {
  std::lock_guard lock(mutex_);
  return digests_;
}

void DigestState::publish(std::shared_ptr<const DigestMap> digests) {
  {
    std::lock_guard lock(mutex_);
    // The parameter now owns the old map and outlives this block. If a reader still has a snapshot
    // of it, the last such reader frees it instead.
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
  // Asked for after the url is queued, so a digester that takes the look request and then the
  // rehash requests finds it.
  requestLook();
}

std::vector<std::string> DigestState::takeRehashRequests() {
  std::lock_guard lock(mutex_);
  return std::exchange(rehash_, {});
}

// Call with piecesMutex_ held. recentBytes_ must stay the sum of the listed digests' bytes, so
// each insertion and removal here adjusts it.
void DigestState::keepRecent(std::string_view url, Pieces pieces) {
  const std::size_t bytes = pieces.list->size() * sizeof(Sha256Digest);
  if (bytes > kRecentPieceBytes) return;
  // Drops the url's earlier entry, whatever digest it was for, so that a url is listed once.
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if (it->first != url) continue;
    recentBytes_ -= it->second.list->size() * sizeof(Sha256Digest);
    recent_.erase(it);
    break;
  }
  recent_.emplace_front(std::string(url), std::move(pieces));
  recentBytes_ += bytes;
  // The new entry is at the front and fits the byte limit by itself, so eviction from the back
  // stops before reaching it.
  while (recent_.size() > kRecentPieces || recentBytes_ > kRecentPieceBytes) {
    recentBytes_ -= recent_.back().second.list->size() * sizeof(Sha256Digest);
    recent_.pop_back();
  }
}

PieceList DigestState::findKept(std::string_view url, const FileDigest& digest) {
  if (auto it = held_.find(url); it != held_.end() && it->second.belongTo(digest)) return it->second.list;
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if (it->first != url || !it->second.belongTo(digest)) continue;
    // Moves a hit to the front, so eviction takes the least recently used. Splicing relinks the
    // node, and `it` stays valid for the next line.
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
    // Our own reference keeps the store alive if setPieceStore replaces it during the load.
    store = pieceStore_;
  }
  if (!store) return std::unexpected(PiecesError{PiecesError::Kind::gone, {}});
  // Outside the lock: the store may take its time.
  auto row = store->loadDigest(url);
  if (!row) return std::unexpected(PiecesError{PiecesError::Kind::failed, std::move(row.error())});
  // Rounded up, as the last piece may be short: 10 MiB in pieces of 4 MiB makes 3, so the row must
  // hold 96 bytes of digests. An empty file has none.
  const std::size_t count = static_cast<std::size_t>((digest.size + kPieceSize - 1) / kPieceSize);
  // The missing row is tested first because the other tests read it. The length test is what keeps
  // the copy loop below within the row's bytes.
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
  // Another thread may have loaded the same row meanwhile; its entry is simply replaced. The
  // caller gets its list even when it is too large to keep.
  keepRecent(url, found);
  return found.list;
}

std::optional<PieceList> DigestState::piecesFromFile(std::string_view url, const std::string& path,
                                                    const FileDigest& digest) {
  // Taken before piecesMutex_ and held through the hashing; taking the two in the opposite order
  // elsewhere could deadlock.
  std::lock_guard reading(fileReadMutex_);
  {
    std::lock_guard lock(piecesMutex_);
    if (PieceList kept = findKept(url, digest)) return kept;
  }
  auto read = computeFileDigest(path);
  // A failed read and a file that has changed since give the same answer.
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
  // The order of choice must match show(): if they disagreed, withDigests could copy the catalogue
  // on every call or leave an outdated digest shown.
  if (!facts.sidecarSha256().empty()) return info.sha256Equals(facts.sidecarSha256());
  if (const FileDigest* d = facts.computed()) return info.sha256Equals(d->sha256);
  return info.sha256Equals(std::string_view());
}

void show(catalogue::FileInfo& info, const ImageFacts& facts) {
  if (!facts.sidecarSha256().empty()) {
    info.setSHA256(facts.sidecarSha256());
  } else if (const FileDigest* d = facts.computed()) {
    info.setSHA256(d->sha256);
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
      // Copied at the first difference only. The loop goes on over the original, whose boards and
      // indexes are the same in the copy, and the shared map is not written to.
      if (!changed) changed = std::make_shared<catalogue::BoardMap>(*images);
      show((*changed)[board][i], it->second);
    }
  }
  if (!changed) return images;
  return changed;
}

}  // namespace digest
