// What the digester knows about each image, published as one immutable map.
//
//   std::shared_ptr<const digest::DigestMap> digests = digest::digestState.snapshot();
//   auto it = digests->find(info.DownloadURL());
//   if (it != digests->end() && it->second.computed()) ... it->second.computed()->sha256 ...
//   auto pieces = digest::digestState.pieces(url, *it->second.computed());   // for a Metalink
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

// What the digester knows of one image: the file as it last saw it, the
// first field of its .sha256 sidecar, and its digests once computed. The
// digests are kept in the entry itself, and while they are known the file's
// size and time are theirs (a digest holds while the file keeps both).
class ImageFacts {
 public:
  ImageFacts() = default;
  // A file seen at `size` and `modTime`; `sidecarSha256` is the first field of
  // name.img.xz.sha256, as published (empty without one). `computed`, when
  // given, must describe the file at that size and time.
  ImageFacts(std::int64_t size, std::int64_t modTime, std::string_view sidecarSha256 = {},
             const std::optional<FileDigest>& computed = std::nullopt);

  // The file as the digester last saw it (modification time in nanoseconds
  // since the epoch).
  [[nodiscard]] std::int64_t size() const { return digest_.size; }
  [[nodiscard]] std::int64_t modTime() const { return digest_.modTime; }
  [[nodiscard]] std::string_view sidecarSha256() const { return sidecar_.view(0, sidecarSize_); }
  // The digests of the file at this size and time; null until computed. Valid
  // as long as this entry (the published map holding it) is.
  [[nodiscard]] const FileDigest* computed() const { return computed_ ? &digest_ : nullptr; }
  // The file read as `digest` describes it: its size and time become the digest's.
  void setComputed(const FileDigest& digest);

  // What the page shows: the published digest, else the computed one, else "".
  [[nodiscard]] std::string shownSha256() const;
  // Both known and different (compared without regard to case).
  [[nodiscard]] bool mismatch() const;

  friend bool operator==(const ImageFacts& a, const ImageFacts& b);

 private:
  // Its size and time are the file's; the rest holds only while computed_.
  // (Kept small: there is one of these per image. The two fields after it
  // take the digest's tail padding.)
  [[no_unique_address]] FileDigest digest_;
  bool computed_ = false;
  std::uint32_t sidecarSize_ = 0;
  catalogue::SharedBytes sidecar_;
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
//
// One of these per image of a large tree lives as long as the process, and
// the digester copies the whole map once a second while it hashes, so it is
// kept flat: the entries in one array, in the order they were added, and an
// open-addressed table of their positions (no node, bucket or stored hash
// per entry). A large map is two large blocks, which the allocator maps on
// their own and gives back whole when a copy is dropped. Entries are never
// removed; adding one may move the others (iterators and pointers into the
// map hold until the next insertion, like a vector's).
class DigestMap {
 public:
  using key_type = catalogue::SharedText;
  using mapped_type = ImageFacts;
  using value_type = std::pair<const catalogue::SharedText, ImageFacts>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] iterator begin() { return entries_.data(); }
  [[nodiscard]] iterator end() { return entries_.data() + entries_.size(); }
  [[nodiscard]] const_iterator begin() const { return entries_.data(); }
  [[nodiscard]] const_iterator end() const { return entries_.data() + entries_.size(); }

  [[nodiscard]] iterator find(std::string_view url);
  [[nodiscard]] const_iterator find(std::string_view url) const;
  [[nodiscard]] bool contains(std::string_view url) const { return find(url) != end(); }
  // The facts of `url`; throws std::out_of_range when there are none.
  [[nodiscard]] const ImageFacts& at(std::string_view url) const;
  // The facts of `url`, added empty when there are none.
  ImageFacts& operator[](const catalogue::SharedText& url);
  // Sets the facts of `url`, adding it when there are none; true when added.
  std::pair<iterator, bool> insert_or_assign(const catalogue::SharedText& url, ImageFacts facts);
  // Room for `count` entries without moving any.
  void reserve(std::size_t count);

 private:
  // Slot value for "empty"; any other is an index into entries_.
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  // The slot where the probe for a text with hash `hash` starts.
  [[nodiscard]] std::size_t home(std::size_t hash) const;
  // The slot of `url`, or the empty slot where it would go.
  [[nodiscard]] std::size_t slotOf(std::string_view url) const;
  // Rebuilds the table for `count` entries.
  void rehash(std::size_t count);

  std::vector<value_type> entries_;
  std::vector<std::uint32_t> slots_;  // at most two thirds in use
};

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
