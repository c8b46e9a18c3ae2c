// What the digester knows about each image, published as one immutable map.
//
//   std::shared_ptr<const digest::DigestMap> digests = digest::digestState.snapshot();
//   auto it = digests->find(info.DownloadURL());
//   if (it != digests->end() && it->second.computed) ... it->second.computed->sha256 ...
//   auto pieces = digest::digestState.pieces(url, *it->second.computed);   // for a Metalink
//
// Like the catalogue snapshot, a published map is never changed: the digester
// builds a new one and swaps it in; readers keep theirs as long as they need.
//
// The piece digests (32 bytes per 4 MiB of every image) are not in the map:
// the store the digester saves its digests to keeps them, and pieces() reads
// them from there. Only those of a digest the store does not keep (there is
// no store, or saving failed) are held in memory, here, and those of the
// last few Metalinks asked for are kept for the next ones (kRecentPieces).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/file_info.h"
#include "digest/image_digest.h"
#include "store/backend.h"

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
// It cannot throw, so the maps keep no hash beside each entry (it is cheap to
// compute again from the text).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  std::size_t operator()(const catalogue::SharedText& text) const noexcept { return (*this)(text.view()); }
  std::size_t operator()(const std::string& text) const noexcept { return (*this)(std::string_view(text)); }
};

// DownloadURL -> facts, for every image of the catalogue the digester has seen.
// A key shares the bytes of the catalogue entry it was made from.
using DigestMap = std::unordered_map<catalogue::SharedText, ImageFacts, TextHash, std::equal_to<>>;

// Why pieces() has none to give.
struct PiecesError {
  enum class Kind {
    gone,    // the store has no row that matches the digest (any more)
    failed,  // reading the store failed
  };
  Kind kind;
  store::Error error;  // for `failed`
};

// The piece digests of one file, shared by those who read them.
using PieceList = std::shared_ptr<const std::vector<Sha256Digest>>;

class DigestState {
 public:
  // The recent pieces kept: at most this many files, and this many bytes of
  // digests in all (a 2 GiB image has 16 KiB of them).
  static constexpr std::size_t kRecentPieces = 64;
  static constexpr std::size_t kRecentPieceBytes = 2 * 1024 * 1024;

  [[nodiscard]] std::shared_ptr<const DigestMap> snapshot() const;
  void publish(std::shared_ptr<const DigestMap> digests);

  // The piece digests of `digest`, the published digest of `url`: those held
  // or kept here for it, else those of the store's row for `url`, which must
  // still describe the same file (size, time and SHA-256).
  [[nodiscard]] std::expected<PieceList, PiecesError> pieces(std::string_view url, const FileDigest& digest);
  // The piece digests of `digest` read from the file at `path` itself, when
  // it still has the digest's size, time and SHA-256 (nullopt otherwise);
  // kept among the recent ones. For when the store cannot give them. One
  // file is read at a time, so that during a store outage a burst of
  // Metalinks of large images costs one reader, not a thread per request;
  // those who waited find what the read before them kept.
  [[nodiscard]] std::optional<PieceList> piecesFromFile(std::string_view url, const std::string& path,
                                                        const FileDigest& digest);
  // Where pieces() reads them: the store the digester saves its digests to.
  void setPieceStore(std::shared_ptr<store::Backend> store);
  // For a digest that the store does not keep: its pieces, held until
  // releasePieces(url) or the next holdPieces for the same url.
  void holdPieces(const catalogue::SharedText& url, const FileDigest& digest, std::vector<Sha256Digest> pieces);
  void releasePieces(std::string_view url);

  // A reader that found a file no longer matching its digests asks the
  // digester to look at the files again soon rather than at its next round.
  void requestLook() { lookRequested_.store(true, std::memory_order_relaxed); }
  [[nodiscard]] bool takeLookRequest() { return lookRequested_.exchange(false, std::memory_order_relaxed); }
  // A reader that found the store without the pieces of a published digest
  // (its row gone or replaced) asks for the file to be hashed again, so that
  // the store has them once more; the digest stays shown meanwhile.
  void requestRehash(std::string_view url);
  [[nodiscard]] std::vector<std::string> takeRehashRequests();

 private:
  // Pieces and the digest they belong to.
  struct Pieces {
    std::int64_t size = 0;
    std::int64_t modTime = 0;
    Sha256Digest sha256{};
    PieceList list;
    [[nodiscard]] bool belongTo(const FileDigest& d) const {
      return size == d.size && modTime == d.modTime && sha256 == d.sha256;
    }
  };
  // Keeps `pieces` of `url` among the recent ones, the oldest going first.
  void keepRecent(std::string_view url, Pieces pieces);
  // The pieces held or kept for `digest` of `url`, or null; piecesMutex_ held.
  [[nodiscard]] PieceList findKept(std::string_view url, const FileDigest& digest);

  std::atomic<bool> lookRequested_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<const DigestMap> digests_ = std::make_shared<const DigestMap>();
  std::vector<std::string> rehash_;  // guarded by mutex_
  // Apart from the snapshot's lock, which every download takes.
  std::mutex piecesMutex_;
  std::shared_ptr<store::Backend> pieceStore_;
  std::unordered_map<catalogue::SharedText, Pieces, TextHash, std::equal_to<>> held_;
  std::list<std::pair<std::string, Pieces>> recent_;  // the newest first
  std::size_t recentBytes_ = 0;
  std::mutex fileReadMutex_;  // held while piecesFromFile reads a file
};

// The process-wide state the digester publishes into and the routes read.
extern DigestState digestState;

// `images` with each entry's SHA256 set from `digests` (its shownSha256, or
// kept as it is for an image the map does not know). Returns `images` itself
// when nothing changes.
[[nodiscard]] std::shared_ptr<const catalogue::BoardMap> withDigests(std::shared_ptr<const catalogue::BoardMap> images,
                                                                     const DigestMap& digests);

}  // namespace digest
