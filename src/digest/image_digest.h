// The digests of one image file: SHA-256 of the whole file and of each 4 MiB
// piece, and, by decompressing the xz stream, the size and SHA-256 of the
// disk image inside.
//
//   auto d = digest::computeImageDigest(path, [&](std::int64_t done) { return !stopping; });
//   if (!d && d.error().kind == digest::DigestFailure::changed) ...   // try again later
//
// One pass over the file: every byte is read once and fed to the three
// hashes and the decoder.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "digest/sha256.h"

namespace digest {

// The piece length of the piece hashes (a Metalink's <pieces length>).
inline constexpr std::int64_t kPieceSize = 4 * 1024 * 1024;

// A size or none, read as std::optional<std::int64_t> reads, in one word: a
// size is never negative, and one of these is kept per image (the optional's
// flag would pad it to two words).
class OptionalSize {
 public:
  constexpr OptionalSize() = default;
  constexpr OptionalSize(std::nullopt_t) {}
  // `size` must not be negative.
  constexpr OptionalSize(std::int64_t size) : value_(size) {}
  constexpr OptionalSize(const std::optional<std::int64_t>& size) : value_(size ? *size : kNone) {}

  [[nodiscard]] constexpr bool has_value() const { return value_ != kNone; }
  constexpr explicit operator bool() const { return has_value(); }
  [[nodiscard]] constexpr std::int64_t operator*() const { return value_; }
  [[nodiscard]] constexpr std::int64_t value_or(std::int64_t otherwise) const { return has_value() ? value_ : otherwise; }
  constexpr operator std::optional<std::int64_t>() const {
    return has_value() ? std::optional<std::int64_t>(value_) : std::nullopt;
  }
  constexpr void reset() { value_ = kNone; }
  friend constexpr bool operator==(OptionalSize, OptionalSize) = default;

 private:
  static constexpr std::int64_t kNone = INT64_MIN;
  std::int64_t value_ = kNone;
};

// What is kept of an image's digests while its file keeps its size and time.
// The piece digests are not among them: the store keeps them beside these,
// and a Metalink reads them from there (DigestState::pieces).
struct FileDigest {
  std::int64_t size = 0;     // bytes hashed, which is the file's size at the time
  std::int64_t modTime = 0;  // nanoseconds since the epoch, at the time
  Sha256Digest sha256{};
  // The decompressed image; both unset when the stream is damaged or cut short.
  OptionalSize extractSize;
  std::optional<Sha256Digest> extractSha256;
  bool stored = false;  // read back from the store rather than computed by this process

  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// What one pass over a file gives: the digests kept, the piece digests and,
// for the log, why there is no extract digest.
struct ComputedDigest : FileDigest {
  std::vector<Sha256Digest> pieces;  // one per kPieceSize bytes, the last one shorter
  std::string extractError;          // empty when there is an extract digest
};

enum class DigestFailure {
  unreadable,  // cannot be opened or read, or is not a regular file
  changed,     // the file was written, replaced or resized while being read
  stopped,     // the progress callback asked to stop
};

struct DigestError {
  DigestFailure kind;
  std::string message;
};

// Called after each block read with the bytes read so far; returning false
// stops the computation.
using DigestProgress = std::function<bool(std::int64_t bytesDone)>;

[[nodiscard]] std::expected<ComputedDigest, DigestError> computeImageDigest(const std::string& path,
                                                                            const DigestProgress& progress = {});

// The same pass without decompressing: the file's size, time, SHA-256 and
// pieces only (no extract digest, no extractError).
[[nodiscard]] std::expected<ComputedDigest, DigestError> computeFileDigest(const std::string& path);

// Nanoseconds since the epoch of a modification time.
[[nodiscard]] std::int64_t modTimeNanos(const struct stat& st);

}  // namespace digest
