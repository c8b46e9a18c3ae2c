// Byte ranges of a "Range" request field (RFC 7233 section 2.1).
//
//   auto ranges = web::parseRange("bytes=0-99,-10", 1000);
//   if (!ranges) ...            // RangeError::malformed or RangeError::unsatisfiable
//   else if (ranges->empty())   // no range at all: serve the whole file
//
// Only the "bytes" unit is understood. Satisfiable ranges keep the order of the
// request; they are neither sorted nor merged.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace web {

// A satisfiable range: `length` >= 1 bytes from `start`, inside the file.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  [[nodiscard]] std::int64_t last() const { return start + length - 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
  // Not "bytes=" or a range that breaks the syntax: the whole value is refused.
  malformed,
  // Every range lies past the end of the file (or selects no bytes).
  unsatisfiable,
};

// Parses `value` against a file of `size` bytes.
//
// - The value must begin with exactly "bytes="; pieces are split at ",",
//   spaces and tabs around a piece are skipped and empty pieces dropped.
// - "a-b": a > b, or a number that does not fit 63 bits, is malformed; a >= size
//   is unsatisfiable; b is cut to size - 1; "a-" runs to the end.
// - "-n": the last n bytes (the whole file when n > size); n = 0, or any
//   suffix on an empty file, is unsatisfiable.
// - Unsatisfiable pieces are dropped when another piece is satisfiable.
// - A value with no pieces at all ("bytes=") gives an empty list.
[[nodiscard]] std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view value,
                                                                         std::int64_t size);
// The same into `ranges`, replacing what it held but keeping its storage;
// `ranges` is unspecified after an error.
[[nodiscard]] std::expected<void, RangeError> parseRange(std::string_view value, std::int64_t size,
                                                         std::vector<ByteRange>& ranges);

// The sum of the lengths; saturates at INT64_MAX.
[[nodiscard]] std::int64_t totalLength(const std::vector<ByteRange>& ranges);

}  // namespace web
