/*
 * Turns the text of a range request into start and length pairs that fit a file of known size.
 * parseRange cuts the value at commas and gives each trimmed piece to parsePiece, which reads its
 * numbers with parseDecimal and reports one of three outcomes. A malformed piece ends the parse at
 * once, while an unsatisfiable one is only remembered until the end. totalLength then adds up the
 * lengths of a finished list.
 */
#include "web/byte_range.h"

#include <limits>
#include <optional>

namespace web {
namespace {

constexpr std::string_view kUnitPrefix = "bytes=";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-empty run of decimal digits that fits int64_t; nullopt otherwise.
std::optional<std::int64_t> parseDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tested before the multiplication, since signed overflow is undefined. With value
    // 922337203685477580 a next digit of 7 gives exactly kMax and passes; 8 lowers the limit to
    // 922337203685477579 and is refused.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

enum class PieceOutcome { range, unsatisfiable, malformed };

struct Piece {
  PieceOutcome outcome;
  ByteRange range;
};

// One byte-range-spec or suffix-byte-range-spec, already trimmed and non-empty.
Piece parsePiece(std::string_view piece, std::int64_t size) {
  // The first dash splits the piece, so in "1-2-3" the second part is "2-3", which parseDecimal
  // refuses.
  const std::size_t dash = piece.find('-');
  if (dash == std::string_view::npos) return {PieceOutcome::malformed, {}};
  const std::string_view first = piece.substr(0, dash);
  const std::string_view last = piece.substr(dash + 1);

  if (first.empty()) {
    // RFC 7233 section 2.1: a suffix-byte-range-spec selects the last n bytes.
    auto suffix = parseDecimal(last);
    if (!suffix) return {PieceOutcome::malformed, {}};
    if (*suffix == 0 || size == 0) return {PieceOutcome::unsatisfiable, {}};
    // Capping at size keeps the start from going negative: "-10" of 1000 bytes gives start 990 and
    // length 10, "-5000" gives 0 and 1000.
    const std::int64_t length = *suffix > size ? size : *suffix;
    return {PieceOutcome::range, {size - length, length}};
  }

  auto start = parseDecimal(first);
  if (!start) return {PieceOutcome::malformed, {}};
  std::optional<std::int64_t> end;
  if (!last.empty()) {
    end = parseDecimal(last);
    // A last-byte-pos below the first-byte-pos makes that byte-range-spec invalid (RFC 7233 section 2.1), not unsatisfiable.
    if (!end || *end < *start) return {PieceOutcome::malformed, {}};
  }
  // Tested after the syntax, so "2000-5" is malformed even for a file of 1000 bytes. It also
  // refuses every start when size is 0.
  if (*start >= size) return {PieceOutcome::unsatisfiable, {}};
  // Both ends are inclusive, hence the + 1 below: "900-2000" of 1000 bytes stops at 999 and has
  // length 100.
  const std::int64_t stop = (!end || *end >= size) ? size - 1 : *end;
  return {PieceOutcome::range, {*start, stop - *start + 1}};
}

}  // namespace

std::expected<void, RangeError> parseRange(std::string_view value, std::int64_t size,
                                           std::vector<ByteRange>& ranges) {
  ranges.clear();
  if (!value.starts_with(kUnitPrefix)) return std::unexpected(RangeError::malformed);
  std::string_view rest = value.substr(kUnitPrefix.size());

  bool anyUnsatisfiable = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma the count is npos, and substr takes all that is left.
    const std::string_view piece = trimBlanks(rest.substr(0, comma));
    if (!piece.empty()) {
      const Piece parsed = parsePiece(piece, size);
      switch (parsed.outcome) {
        case PieceOutcome::malformed: return std::unexpected(RangeError::malformed);
        case PieceOutcome::unsatisfiable: anyUnsatisfiable = true; break;
        case PieceOutcome::range: ranges.push_back(parsed.range); break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // An empty list without this flag means there were no pieces, which is a success.
  if (ranges.empty() && anyUnsatisfiable) return std::unexpected(RangeError::unsatisfiable);
  return {};
}

std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view value, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (auto parsed = parseRange(value, size, ranges); !parsed) return std::unexpected(parsed.error());
  return ranges;
}

std::int64_t totalLength(const std::vector<ByteRange>& ranges) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  for (const ByteRange& r : ranges) {
    // Comparing with the room left avoids the overflow that adding first could cause.
    if (r.length > kMax - total) return kMax;
    total += r.length;
  }
  return total;
}

}  // namespace web
