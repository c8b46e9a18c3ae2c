#include "http/url.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool staysInPathRule(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+':
    case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// The rule above for every byte, looked up instead of branched on: the page
// asks it of every byte of every link it prints.
constexpr std::array<bool, 256> kStaysInPath = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = staysInPathRule(static_cast<unsigned char>(c));
  return table;
}();

bool staysInPath(unsigned char c) { return kStaysInPath[c]; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `text` to `out` with every byte for which `keep` is false as "%XX".
template <typename Keep>
void appendPercentEncoded(std::string& out, std::string_view text, Keep keep) {
  out.reserve(out.size() + text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

template <typename Keep>
std::string percentEncode(std::string_view text, Keep keep) {
  std::string out;
  appendPercentEncoded(out, text, keep);
  return out;
}

}  // namespace

std::string escapePath(std::string_view path) { return percentEncode(path, staysInPath); }

void appendEscapedPath(std::string& out, std::string_view path) { appendPercentEncoded(out, path, staysInPath); }

#if defined(__SSE2__)
namespace {

// The bytes of `v` that stay in a path (staysInPathRule), as 16 bits.
unsigned pathBits(__m128i v) {
  // lo <= byte <= hi for ASCII bounds: moved so that lo is the lowest signed
  // byte, then one signed compare; bytes from 0x80 never land in the range.
  auto within = [](__m128i x, char lo, char hi) {
    __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + (hi - lo) + 1)));
  };
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  __m128i good = _mm_or_si128(within(v, '+', ';'),  // + , - . / 0-9 : ;
                              within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z'));
  good = _mm_or_si128(good, _mm_or_si128(_mm_or_si128(is('$'), is('&')), _mm_or_si128(is('='), is('@'))));
  good = _mm_or_si128(good, _mm_or_si128(is('_'), is('~')));
  return static_cast<unsigned>(_mm_movemask_epi8(good));
}

}  // namespace

bool isPlainPath(std::string_view path) {
  const char* p = path.data();
  std::size_t n = path.size();
  // Blocks of 16, the last one overlapping the one before; a shorter path as
  // two overlapping halves of 8 or 4 bytes.
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      if (pathBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) != 0xFFFFu) return false;
    }
    return pathBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) == 0xFFFFu;
  }
  if (n >= 8) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + n - 8, 8);
    return pathBits(_mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first))) == 0xFFFFu;
  }
  if (n >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return (pathBits(_mm_set_epi32(0, 0, static_cast<int>(last), static_cast<int>(first))) & 0xFFu) == 0xFFu;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!kStaysInPath[static_cast<unsigned char>(p[i])]) return false;
  }
  return true;
}
#else
bool isPlainPath(std::string_view path) {
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  std::size_t i = 0;
  // Eight lookups joined before one branch: links are mostly plain.
  for (; i + 8 <= path.size(); i += 8) {
    bool plain = kStaysInPath[p[i]] & kStaysInPath[p[i + 1]] & kStaysInPath[p[i + 2]] & kStaysInPath[p[i + 3]] &
                 kStaysInPath[p[i + 4]] & kStaysInPath[p[i + 5]] & kStaysInPath[p[i + 6]] & kStaysInPath[p[i + 7]];
    if (!plain) return false;
  }
  for (; i < path.size(); ++i) {
    if (!kStaysInPath[p[i]]) return false;
  }
  return true;
}
#endif

std::string escapeNonAscii(std::string_view text) {
  return percentEncode(text, [](unsigned char c) { return c < 0x80; });
}

bool percentDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  if (!percentDecode(text, out)) return std::nullopt;
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace http
