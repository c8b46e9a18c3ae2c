// The multipart/byteranges body of a response with several ranges
// (RFC 7233 section 4.1, Appendix A).
//
//   MultipartRanges body(ranges, size, "application/octet-stream", newBoundary());
//   w.header().set("Content-Type", body.contentType());
//   w.header().set("Content-Length", std::to_string(body.contentLength()));
//   for (std::size_t i = 0; i < ranges.size(); ++i) {
//     w.write(body.partHeader(i));   // then the range's bytes
//   }
//   w.write(body.closing());
//
// Part headers are produced one at a time, so memory does not grow with the
// number of parts; the exact length is known before the first byte is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "web/byte_range.h"

namespace web {

// 60 lower-case hexadecimal digits from 30 bytes of getrandom(2); the error
// text when the system's random source fails.
[[nodiscard]] std::expected<std::string, std::string> newBoundary();

class MultipartRanges {
 public:
  // `ranges` must outlive this object.
  MultipartRanges(const std::vector<ByteRange>& ranges, std::int64_t size, std::string partType,
                  std::string boundary);

  [[nodiscard]] std::string contentType() const;
  // Every byte of the body: part headers, the ranges and the closing line.
  [[nodiscard]] std::int64_t contentLength() const;
  // What goes before the bytes of part `index`: the boundary line, then
  // "Content-Range" and "Content-Type", then an empty line.
  [[nodiscard]] std::string partHeader(std::size_t index) const;
  // What follows the last part: "\r\n--<boundary>--\r\n".
  [[nodiscard]] std::string closing() const;

 private:
  const std::vector<ByteRange>& ranges_;
  std::int64_t size_;
  std::string partType_;
  std::string boundary_;
};

}  // namespace web
