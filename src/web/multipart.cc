/*
 * Produces the framing text of a multipart/byteranges body: the boundary, the header before each
 * range and the closing line. The range bytes themselves are written by the caller, between the
 * headers. The length is summed from the same functions that make the text, so a change to a
 * header's format carries over to it.
 */
#include "web/multipart.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace web {
namespace {

constexpr std::size_t kBoundaryBytes = 30;

}  // namespace

std::expected<std::string, std::string> newBoundary() {
  unsigned char bytes[kBoundaryBytes];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until the buffer is full.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    boundary.push_back(kHex[b >> 4]);
    boundary.push_back(kHex[b & 15]);
  }
  return boundary;
}

MultipartRanges::MultipartRanges(const std::vector<ByteRange>& ranges, std::int64_t size,
                                 std::string partType, std::string boundary)
    : ranges_(ranges), size_(size), partType_(std::move(partType)), boundary_(std::move(boundary)) {}

std::string MultipartRanges::contentType() const { return "multipart/byteranges; boundary=" + boundary_; }

std::int64_t MultipartRanges::contentLength() const {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    total += static_cast<std::int64_t>(partHeader(i).size()) + ranges_[i].length;
  }
  return total + static_cast<std::int64_t>(closing().size());
}

std::string MultipartRanges::partHeader(std::size_t index) const {
  const ByteRange& r = ranges_[index];
  // The line break before a boundary belongs to the boundary, not to the preceding range's bytes;
  // the first part has none before it.
  std::string header = index == 0 ? "--" : "\r\n--";
  header += boundary_;
  header += "\r\nContent-Range: bytes ";
  header += std::to_string(r.start) + "-" + std::to_string(r.last()) + "/" + std::to_string(size_);
  header += "\r\nContent-Type: ";
  header += partType_;
  header += "\r\n\r\n";
  return header;
}

std::string MultipartRanges::closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

}  // namespace web
