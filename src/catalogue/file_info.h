// One catalogue entry: one image file of the tree, as the index page shows it.
//
//   auto group = std::make_shared<const catalogue::ImageGroup>("QUBRIX-A7", "Ubuntu 22.04 (Jammy)", "Server");
//   catalogue::FileInfo info(group, "/download/qubrix-a7/jammy/server/a.img.xz");
//   info.setChecksum("0123456789abcdef0123456789abcdef");
//   info.FileName();   // "a.img.xz", a view into DownloadURL()
//
// A large tree holds hundreds of thousands of entries, so an entry is kept
// small: the board, release and variant texts live once per directory group,
// the file name is the tail of the download path, and a digest written in
// lower-case hex (nearly all of them) is kept as its bytes. Every accessor
// gives back exactly the text that was set.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace catalogue {

// Immutable bytes shared by reference counting, in one allocation with their
// count (a shared_ptr would add a control block of its own to each of the
// hundreds of thousands of entries), kept in slabs of their own (see
// text_slabs.h). Safe to copy and drop from any thread.
class SharedBytes {
 public:
  SharedBytes() = default;
  // `size` bytes made by `fill(char* bytes)`; no allocation for size 0.
  template <typename Fill>
  static SharedBytes make(std::size_t size, Fill fill) {
    SharedBytes made;
    if (size == 0) return made;
    made.block_ = allocate(size);
    fill(bytesOf(made.block_));
    return made;
  }
  SharedBytes(const SharedBytes& other) noexcept : block_(other.block_) { retain(); }
  SharedBytes(SharedBytes&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedBytes& operator=(SharedBytes other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedBytes() { release(); }

  [[nodiscard]] const char* data() const { return block_ != nullptr ? bytesOf(block_) : nullptr; }
  // The `size` bytes at `offset`; empty when there are no bytes.
  [[nodiscard]] std::string_view view(std::size_t offset, std::size_t size) const {
    return block_ != nullptr ? std::string_view(bytesOf(block_) + offset, size) : std::string_view();
  }

 private:
  // The count; the bytes follow it in the same allocation.
  struct Block {
    std::atomic<std::uint32_t> references;
  };
  static Block* allocate(std::size_t size);
  static char* bytesOf(Block* block) { return reinterpret_cast<char*>(block + 1); }
  void retain() const;
  void release();

  Block* block_ = nullptr;
};

// An immutable text that may share the bytes of the entry it came from, so
// that the maps keyed by DownloadURL hold no copy of it. Compares and hashes
// as its text (std::string_view).
class SharedText {
 public:
  SharedText() = default;
  // A copy of its own.
  SharedText(std::string_view text);
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  // The `size` bytes at `offset` of `owner`.
  SharedText(SharedBytes owner, std::uint32_t offset, std::uint32_t size)
      : owner_(std::move(owner)), offset_(offset), size_(size) {}

  [[nodiscard]] std::string_view view() const { return owner_.view(offset_, size_); }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  operator std::string_view() const { return view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }

 private:
  SharedBytes owner_;
  std::uint32_t offset_ = 0;
  std::uint32_t size_ = 0;
};

// The labels every image of one board/codename/variant directory shares.
struct ImageGroup {
  std::string Board;    // board label, from the first path component
  std::string Release;  // "Ubuntu <version> (<Codename>)"
  std::string Variant;  // variant label, from the third path component
};

class FileInfo {
 public:
  FileInfo() = default;
  // `downloadURL` is "/download/" + the path below the image root, unescaped;
  // the file name is its last path component.
  FileInfo(std::shared_ptr<const ImageGroup> group, std::string_view downloadURL);
  // The same with the file name given: `fileName` must be a tail of `downloadURL`.
  FileInfo(std::shared_ptr<const ImageGroup> group, std::string_view downloadURL, std::string_view fileName);
  // Copies share the texts, which are never changed in place.
  FileInfo(const FileInfo&) = default;
  FileInfo& operator=(const FileInfo&) = default;
  FileInfo(FileInfo&&) noexcept = default;
  FileInfo& operator=(FileInfo&&) noexcept = default;
  ~FileInfo() = default;

  [[nodiscard]] const std::string& Board() const { return group_ ? group_->Board : noText(); }
  [[nodiscard]] const std::string& Release() const { return group_ ? group_->Release : noText(); }
  [[nodiscard]] const std::string& Variant() const { return group_ ? group_->Variant : noText(); }
  [[nodiscard]] const std::shared_ptr<const ImageGroup>& group() const { return group_; }
  // "/download/" + path below the image root, unescaped.
  [[nodiscard]] std::string_view DownloadURL() const { return text_.view(0, urlSize_); }
  // DownloadURL() sharing this entry's bytes, for keeping beyond it.
  [[nodiscard]] SharedText sharedDownloadURL() const { return SharedText(text_, 0, urlSize_); }
  // The image file's own name: the tail of DownloadURL().
  [[nodiscard]] std::string_view FileName() const { return DownloadURL().substr(fileNameAt_); }

  // First field of the .md5sum sidecar, or "N/A".
  [[nodiscard]] std::string Checksum() const;
  [[nodiscard]] bool hasChecksum() const { return checksumKind_ != noDigest; }
  void setChecksum(std::string_view checksum);

  // The .sha256 sidecar's digest, else the computed one; empty until known.
  [[nodiscard]] std::string SHA256() const;
  // The texts of Checksum() and SHA256(), appended to `out`: for a reader of
  // many entries, which gathers them without a string made for each.
  void appendChecksum(std::string& out) const;
  void appendSHA256(std::string& out) const;
  [[nodiscard]] bool sha256Equals(std::string_view text) const;
  void setSHA256(std::string_view sha256);
  // The same for a computed digest, which shows as its lower-case hex.
  using Sha256Bytes = std::array<unsigned char, 32>;
  [[nodiscard]] bool sha256Equals(const Sha256Bytes& bytes) const;
  void setSHA256(const Sha256Bytes& bytes);

  std::int64_t Count = 0;  // download count as of the scan
  std::int64_t Size = 0;   // the image's size in bytes, as of the scan
  std::chrono::system_clock::time_point ModTime{};  // its last modification, as of the scan

 private:
  // How a digest text is kept: absent, lower-case hex of its bytes (kept as
  // the bytes), or any other text (kept as written, after the URL in text_).
  enum Kind : std::uint8_t { noDigest, hexDigest, textDigest };
  static const std::string& noText();
  // Rebuilds text_ with the URL and the two digest texts, as they are set.
  // When either digest is a text, the two texts' sizes come after the URL
  // (rare: nearly every digest is hex), then the texts.
  void pack(std::string_view url, std::string_view checksumText, std::string_view sha256Text);
  [[nodiscard]] bool hasTexts() const { return checksumKind_ == textDigest || sha256Kind_ == textDigest; }
  [[nodiscard]] std::uint32_t textSize(int which) const;
  [[nodiscard]] std::string_view checksumText() const;
  [[nodiscard]] std::string_view sha256Text() const;

  std::shared_ptr<const ImageGroup> group_;
  SharedBytes text_;  // DownloadURL, then (with a digest text) the texts' sizes and the texts
  std::uint32_t urlSize_ = 0;
  // Where the file name starts in DownloadURL (a path of up to 256 MiB), and
  // the two digests' kinds, in one word: an entry is kept per image.
  std::uint32_t fileNameAt_ : 28 = 0;
  std::uint32_t checksumKind_ : 2 = noDigest;
  std::uint32_t sha256Kind_ : 2 = noDigest;
  std::array<unsigned char, 16> md5_{};
  Sha256Bytes sha256Bytes_{};
};

// Board label -> that board's images, sorted by Release, then Variant, then
// FileName (descending, natural order), then DownloadURL. Every
// list holds at least one record. A published map is never changed.
using BoardMap = std::unordered_map<std::string, std::vector<FileInfo>>;

}  // namespace catalogue
