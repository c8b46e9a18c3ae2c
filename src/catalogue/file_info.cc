/*
 * Keeps an image's URL and digests in compact form. A digest that is exact lower-case hex is held
 * as raw bytes in the object; any other wording goes as text into one reference-counted block
 * together with the URL. The kind fields say which form applies, so the setters change the kind
 * first and then let pack() rebuild the block where text is involved, while the append functions
 * and comparisons branch on the kind to read it back.
 */
#include "catalogue/file_info.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "catalogue/text_slabs.h"

namespace catalogue {
namespace {

constexpr std::string_view kNoChecksum = "N/A";
constexpr char kHexDigits[] = "0123456789abcdef";

int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `text` as bytes when it is exactly their lower-case hex; false otherwise
// (then it is kept as text, so upper case and anything else come back as written).
template <std::size_t N>
bool parseLowerHex(std::string_view text, std::array<unsigned char, N>& bytes) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int high = lowerHexValue(text[2 * i]), low = lowerHexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "c3" gives 12 << 4 | 3 = 195. A bad digit further on leaves earlier bytes already written,
    // so callers parse into a local array and copy it only on success.
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

// The two hex digits of every byte, looked up at once: the index page writes
// the digests of every entry at each render.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t b = 0; b < 256; ++b) pairs[b] = {kHexDigits[b >> 4], kHexDigits[b & 0xf]};
  return pairs;
}();

template <std::size_t N>
void appendLowerHex(std::string& out, const std::array<unsigned char, N>& bytes) {
  char hex[2 * N];
  for (std::size_t i = 0; i < N; ++i) std::memcpy(hex + 2 * i, kHexPairs[bytes[i]].data(), 2);
  out.append(hex, sizeof hex);
}

std::uint32_t size32(std::size_t size) { return static_cast<std::uint32_t>(size); }

// One entry per image of a large tree.
static_assert(sizeof(FileInfo) <= 104);

}  // namespace

// The count starts at 1, which is the caller's own reference. Only the counter is constructed
// here; the rest is raw memory still to be filled.
SharedBytes::Block* SharedBytes::allocate(std::size_t size) {
  void* memory = allocateText(sizeof(Block) + size);
  Block* block = static_cast<Block*>(memory);
  new (&block->references) std::atomic<std::uint32_t>(1);
  return block;
}

void SharedBytes::retain() const {
  // Relaxed order is enough: the caller already holds a reference, so the block cannot be freed
  // meanwhile.
  if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
}

void SharedBytes::release() {
  if (block_ == nullptr) return;
  // The last owner must see every write the others made before they let go.
  if (block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->references.~atomic();
    freeText(block_);
  }
  // Cleared so that a second release() does nothing.
  block_ = nullptr;
}

SharedText::SharedText(std::string_view text)
    : owner_(SharedBytes::make(text.size(), [&](char* bytes) { std::memcpy(bytes, text.data(), text.size()); })),
      size_(size32(text.size())) {}

const std::string& FileInfo::noText() {
  static const std::string kEmpty;
  return kEmpty;
}

// The name is what follows the last "/": in "img/a.png" rfind gives 3, so it starts at 4. Without
// a slash, npos + 1 wraps to 0 and the whole URL is the name.
FileInfo::FileInfo(std::shared_ptr<const ImageGroup> group, std::string_view downloadURL)
    : FileInfo(std::move(group), downloadURL, downloadURL.substr(downloadURL.rfind('/') + 1)) {}

FileInfo::FileInfo(std::shared_ptr<const ImageGroup> group, std::string_view downloadURL, std::string_view fileName)
    : group_(std::move(group)) {
  pack(downloadURL, {}, {});
  // The name is kept as an offset into the URL. When the URL does not end with it, the offset is
  // the URL's end.
  fileNameAt_ = size32(downloadURL.ends_with(fileName) ? downloadURL.size() - fileName.size() : downloadURL.size());
}

// Lays the block out as URL, two 32-bit sizes, checksum text, SHA-256 text; the sizes are there
// only when hasTexts() says so. The kinds must therefore be up to date before the call.
void FileInfo::pack(std::string_view url, std::string_view checksumText, std::string_view sha256Text) {
  const bool sizes = hasTexts();
  const std::uint32_t textSizes[2] = {size32(checksumText.size()), size32(sha256Text.size())};
  const std::size_t size = url.size() + (sizes ? sizeof textSizes : 0) + checksumText.size() + sha256Text.size();
  // The new block is filled before the assignment lets go of the old one, so `url` may be a view
  // of the current text.
  text_ = SharedBytes::make(size, [&](char* at) {
    const std::string_view sizesBytes =
        sizes ? std::string_view(reinterpret_cast<const char*>(textSizes), sizeof textSizes) : std::string_view();
    for (std::string_view part : {url, sizesBytes, checksumText, sha256Text}) {
      if (!part.empty()) std::memcpy(at, part.data(), part.size());
      at += part.size();
    }
  });
  urlSize_ = size32(url.size());
}

std::uint32_t FileInfo::textSize(int which) const {
  if (!hasTexts()) return 0;
  std::uint32_t size = 0;
  // Copied bytewise because the sizes follow a URL of any length and may be unaligned.
  std::memcpy(&size, text_.data() + urlSize_ + which * sizeof size, sizeof size);
  return size;
}

std::string_view FileInfo::checksumText() const {
  if (checksumKind_ != textDigest) return {};
  return text_.view(urlSize_ + 2 * sizeof(std::uint32_t), textSize(0));
}

std::string_view FileInfo::sha256Text() const {
  if (sha256Kind_ != textDigest) return {};
  // With a 20-byte URL and a 5-byte checksum text, this starts at 20 + 8 + 5 = 33.
  return text_.view(urlSize_ + 2 * sizeof(std::uint32_t) + textSize(0), textSize(1));
}

std::string FileInfo::Checksum() const {
  std::string text;
  appendChecksum(text);
  return text;
}

void FileInfo::appendChecksum(std::string& out) const {
  switch (checksumKind_) {
    case noDigest: out += kNoChecksum; return;
    case hexDigest: appendLowerHex(out, md5_); return;
    case textDigest: out += checksumText(); return;
  }
}

// "N/A" is stored as no digest and comes back as "N/A". An empty checksum is not hex of the right
// length, so it is kept as text of size zero.
void FileInfo::setChecksum(std::string_view checksum) {
  const bool wasText = checksumKind_ == textDigest;
  if (checksum == kNoChecksum) {
    checksumKind_ = noDigest;
  } else if (std::array<unsigned char, 16> bytes{}; parseLowerHex(checksum, bytes)) {
    checksumKind_ = hexDigest;
    md5_ = bytes;
  } else {
    checksumKind_ = textDigest;
  }
  if (!wasText && checksumKind_ != textDigest) return;  // the texts stay as they are
  // Copied out of the old block before pack() replaces it. sha256Text() checks its kind first, so
  // a block without sizes is never read as if it had them.
  const std::string sha256Kept(sha256Text());
  pack(DownloadURL(), checksumKind_ == textDigest ? checksum : std::string_view(), sha256Kept);
}

std::string FileInfo::SHA256() const {
  std::string text;
  appendSHA256(text);
  return text;
}

void FileInfo::appendSHA256(std::string& out) const {
  switch (sha256Kind_) {
    case noDigest: return;
    case hexDigest: appendLowerHex(out, sha256Bytes_); return;
    case textDigest: out += sha256Text(); return;
  }
}

bool FileInfo::sha256Equals(std::string_view text) const {
  switch (sha256Kind_) {
    case noDigest: return text.empty();
    case hexDigest: {
      Sha256Bytes bytes{};
      // Stored hex is lower-case by definition, so the same digest in upper case does not match.
      return parseLowerHex(text, bytes) && bytes == sha256Bytes_;
    }
    case textDigest: break;
  }
  return sha256Text() == text;
}

void FileInfo::setSHA256(std::string_view sha256) {
  const bool wasText = sha256Kind_ == textDigest;
  if (sha256.empty()) {
    sha256Kind_ = noDigest;
  } else if (Sha256Bytes bytes{}; parseLowerHex(sha256, bytes)) {
    sha256Kind_ = hexDigest;
    sha256Bytes_ = bytes;
  } else {
    sha256Kind_ = textDigest;
  }
  // The block holds text only for textDigest; with none before or after, the change is complete
  // without rebuilding it.
  if (!wasText && sha256Kind_ != textDigest) return;
  const std::string checksumKept(checksumText());
  pack(DownloadURL(), checksumKept, sha256Kind_ == textDigest ? sha256 : std::string_view());
}

bool FileInfo::sha256Equals(const Sha256Bytes& bytes) const {
  return sha256Kind_ == hexDigest && sha256Bytes_ == bytes;
}

void FileInfo::setSHA256(const Sha256Bytes& bytes) {
  const bool wasText = sha256Kind_ == textDigest;
  sha256Kind_ = hexDigest;
  sha256Bytes_ = bytes;
  // Drops the old text from the block; the checksum's text, if it has one, is carried over.
  if (wasText) pack(DownloadURL(), std::string(checksumText()), {});
}

}  // namespace catalogue
