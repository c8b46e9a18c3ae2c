#include "htmltemplate/escape_funcs.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "htmltemplate/context.h"
#include "template/utf8.h"

namespace htmltemplate::detail {

using tmpl::detail::appendRune;
using tmpl::detail::decodeRune;
using tmpl::detail::DecodedRune;
using tmpl::detail::isPrintableRune;
using tmpl::detail::kReplacementChar;

namespace {

// Nested lists and maps deeper than this are written as null: a bound on the
// recursion whatever the data holds.
constexpr int kMaxJsDepth = 64;

constexpr char kHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void appendNumericRef(std::string& out, unsigned char c) {
  out += "&#";
  out += std::to_string(c);
  out += ';';
}

void appendUnicodeEscape(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

// Whether each byte is copied unchanged into element text or a quoted
// attribute value (`html`), an unquoted one (`unquoted`), a URL part
// (`url`) and a URL part in a srcset (`srcset`).
struct PlainBytes {
  bool html[256] = {};
  bool unquoted[256] = {};
  bool url[256] = {};
  bool srcset[256] = {};
  bool urlInQuotedAttr[256] = {};
};

constexpr bool isUrlCharByte(unsigned char c);

constexpr PlainBytes makePlainBytes() {
  PlainBytes p;
  for (int b = 1; b < 0x80; ++b) {
    char c = static_cast<char>(b);
    p.html[b] = c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
    p.unquoted[b] = p.html[b] && c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != '\v' &&
                    c != '=' && c != '`';
    p.url[b] = isUrlCharByte(static_cast<unsigned char>(b)) && c != '%';
    p.srcset[b] = p.url[b] && c != ',';
    p.urlInQuotedAttr[b] = p.url[b] && p.html[b];
  }
  return p;
}

// Characters a URL may hold as they are (RFC 3986 section 2: unreserved and reserved).
constexpr bool isUrlCharByte(unsigned char b) {
  char c = static_cast<char>(b);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

constexpr PlainBytes kPlain = makePlainBytes();

#if defined(__SSE2__)
// One bit per byte of `v` that is not in [Lo, 0x7F] or is one of `Stops`.
template <char Lo, char... Stops>
unsigned stopBits(__m128i v) {
  __m128i stop = _mm_setzero_si128();
  ((stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(Stops)))), ...);
  // Signed bytes: 0x80 and above are negative, so "greater than Lo - 1" is [Lo, 0x7F].
  __m128i good = _mm_andnot_si128(stop, _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(Lo - 1))));
  return static_cast<unsigned>(~_mm_movemask_epi8(good)) & 0xFFFFu;
}

// Whether v | bit == c: the two bytes c and c ^ bit (bit one of c's bits).
__m128i eitherOf(__m128i v, char c, char bit) {
  return _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(bit)), _mm_set1_epi8(c));
}

// stopBits<0x01, '&', '<', '>', '"', '\''> for the most common case, element
// text and quoted attribute values, with the stops tested in pairs.
unsigned htmlStopBits(__m128i v) {
  __m128i stop = _mm_or_si128(_mm_or_si128(eitherOf(v, '\'', 0x01), eitherOf(v, '>', 0x02)),  // & ' and < >
                              _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  __m128i good = _mm_andnot_si128(stop, _mm_cmpgt_epi8(v, _mm_setzero_si128()));
  return static_cast<unsigned>(~_mm_movemask_epi8(good)) & 0xFFFFu;
}

// The same for a URL in a quoted attribute: stopBits<0x21, '"', '%', '&',
// '\'', '<', '>', '\\', '^', '`', '{', '|', '}', 0x7F>.
unsigned urlInQuotedAttrStopBits(__m128i v) {
  __m128i stop = _mm_or_si128(_mm_or_si128(eitherOf(v, '\'', 0x01), eitherOf(v, '>', 0x02)),  // & ' and < >
                              _mm_or_si128(eitherOf(v, '^', 0x02), _mm_cmpeq_epi8(v, _mm_set1_epi8('`'))));  // \ ^ and `
  stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('%'))));
  // { | } ~ 0x7F, but "~"
  __m128i high = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('~')), _mm_cmpgt_epi8(v, _mm_set1_epi8('z')));
  stop = _mm_or_si128(stop, high);
  __m128i good = _mm_andnot_si128(stop, _mm_cmpgt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(~_mm_movemask_epi8(good)) & 0xFFFFu;
}

using StopBits = unsigned (*)(__m128i);

// Skips the bytes at text[i] for which `Bits` sets no bit, 16 at a time, and
// returns where the first other one is. Every byte it skips must be one the
// caller's table lets through, and NUL and the bytes from 0x80 never are; the
// table decides the rest.
template <StopBits Bits>
std::size_t skipPlain(std::string_view text, std::size_t i) {
  while (text.size() - i >= 16) {
    unsigned bad = Bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)));
    if (bad != 0) return i + static_cast<std::size_t>(__builtin_ctz(bad));
    i += 16;
  }
  // The short rest (most values are shorter than a block): two overlapping
  // loads of its first and last 8 (or 4) bytes, checked together.
  std::size_t rest = text.size() - i;
  const char* p = text.data() + i;
  if (rest >= 8) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + rest - 8, 8);
    unsigned bad = Bits(_mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first)));
    if ((bad & 0xFFu) != 0) return i + static_cast<std::size_t>(__builtin_ctz(bad));
    if (bad != 0) return i + rest - 16 + static_cast<std::size_t>(__builtin_ctz(bad));
    return text.size();
  }
  if (rest >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + rest - 4, 4);
    unsigned bad = Bits(_mm_set_epi32(0, 0, static_cast<int>(last), static_cast<int>(first))) & 0xFFu;
    if ((bad & 0xFu) != 0) return i + static_cast<std::size_t>(__builtin_ctz(bad));
    if (bad != 0) return i + rest - 8 + static_cast<std::size_t>(__builtin_ctz(bad));
    return text.size();
  }
  return i;
}

// Whether `Bits` lets every byte of `text` through, for the common question
// "is all of it plain": blocks of 16, the last one overlapping the one before,
// or a short text as two overlapping halves of 8 or 4 bytes. False also when
// it cannot tell (a text shorter than 4 bytes): the caller then asks the table.
template <StopBits Bits>
bool allPlainBlocks(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      if (Bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) != 0) return false;
    }
    return Bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) == 0;
  }
  if (n >= 8) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + n - 8, 8);
    return Bits(_mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first))) == 0;
  }
  if (n >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return (Bits(_mm_set_epi32(0, 0, static_cast<int>(last), static_cast<int>(first))) & 0xFFu) == 0;
  }
  return false;
}
bool allPlainHtml(std::string_view text) { return allPlainBlocks<htmlStopBits>(text); }
bool allPlainUrlInQuotedAttr(std::string_view text) { return allPlainBlocks<urlInQuotedAttrStopBits>(text); }

// skipPlain with stopBits<Lo, Stops...>: the bytes in [Lo, 0x7F] that are
// none of `Stops`.
template <char Lo, char... Stops>
std::size_t skipPlainBlocks(std::string_view text, std::size_t i) {
  static_assert(Lo >= 1, "bytes of 0x80 and above are never skipped, nor NUL");
  return skipPlain<stopBits<Lo, Stops...>>(text, i);
}
std::size_t skipPlainHtml(std::string_view text, std::size_t i) { return skipPlain<htmlStopBits>(text, i); }
std::size_t skipPlainUrlInQuotedAttr(std::string_view text, std::size_t i) {
  return skipPlain<urlInQuotedAttrStopBits>(text, i);
}
#else
// Without SSE2 the tables decide every byte.
template <char Lo, char... Stops>
std::size_t skipPlainBlocks(std::string_view, std::size_t i) { return i; }
std::size_t skipPlainHtml(std::string_view, std::size_t i) { return i; }
std::size_t skipPlainUrlInQuotedAttr(std::string_view, std::size_t i) { return i; }
bool allPlainHtml(std::string_view) { return false; }
bool allPlainUrlInQuotedAttr(std::string_view) { return false; }
#endif

// The length of the run of bytes at text[i] that `plain` lets through,
// starting from `from` (>= i), up to which the run is known to reach.
std::size_t plainRun(const bool (&plain)[256], std::string_view text, std::size_t i, std::size_t from) {
  std::size_t j = from;
  while (j < text.size() && plain[static_cast<unsigned char>(text[j])]) ++j;
  return j - i;
}

// The same for each table, skipping whole blocks first (a subset of what the table lets through).
std::size_t plainRunHtml(std::string_view text, std::size_t i, bool unquoted) {
  if (unquoted) return plainRun(kPlain.unquoted, text, i, skipPlainBlocks<0x21, '&', '<', '>', '"', '\'', '=', '`', 0x7F>(text, i));
  return plainRun(kPlain.html, text, i, skipPlainHtml(text, i));
}

std::size_t plainRunUrl(std::string_view text, std::size_t i, bool srcset) {
  if (srcset) {
    return plainRun(kPlain.srcset, text, i,
                    skipPlainBlocks<0x21, '"', '%', '<', '>', '\\', '^', '`', '{', '|', '}', 0x7F, ','>(text, i));
  }
  return plainRun(kPlain.url, text, i,
                  skipPlainBlocks<0x21, '"', '%', '<', '>', '\\', '^', '`', '{', '|', '}', 0x7F>(text, i));
}

void appendHtmlWith(std::string& out, std::string_view text, bool unquoted) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = plainRunHtml(text, i, unquoted);
    out.append(text.data() + i, run);
    i += run;
    if (i == text.size()) break;
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      DecodedRune d = decodeRune(text, i);
      if (d.valid) {
        out.append(text.substr(i, d.size));
      } else {
        appendRune(out, kReplacementChar);
      }
      i += d.size;
      continue;
    }
    ++i;
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\0': appendRune(out, kReplacementChar); continue;
      default: appendNumericRef(out, static_cast<unsigned char>(c)); continue;  // ends an unquoted value
    }
  }
}

std::string escapeHtmlWith(std::string_view text, bool unquoted) {
  std::string out;
  out.reserve(text.size());
  appendHtmlWith(out, text, unquoted);
  return out;
}

void appendJsStringRune(std::string& out, char32_t r) {
  switch (r) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '/': out += "\\/"; return;
    case '"': case '\'': case '`': case '<': case '>': case '&': case '$': case '{': case '}':
    case 0x2028: case 0x2029: case 0xFEFF:
      appendUnicodeEscape(out, r);
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    appendUnicodeEscape(out, r);
    return;
  }
  appendRune(out, r);
}

std::string escapeJsWith(std::string_view text, bool regexp) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune d = decodeRune(text, i);
    i += d.size;
    if (regexp && d.rune < 0x80 && std::string_view("^$.|?*+()[]{}/").find(static_cast<char>(d.rune)) !=
                                       std::string_view::npos) {
      if (d.rune == '$' || d.rune == '{' || d.rune == '}') {
        appendUnicodeEscape(out, d.rune);  // the same character, and never a "${"
      } else {
        out += '\\';
        out += static_cast<char>(d.rune);
      }
      continue;
    }
    appendJsStringRune(out, d.rune);  // an invalid byte decodes as U+FFFD
  }
  return out;
}

void appendJsQuoted(std::string& out, std::string_view text) {
  out += '"';
  out += escapeJsString(text);
  out += '"';
}

void appendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
  } else {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, ec == std::errc() ? end : buf);
  }
}

void appendJsLiteral(std::string& out, const Value& value, int depth);

void appendJsObject(std::string& out, const Object& object, int depth) {
  switch (object.kind()) {
    case Object::Kind::list: {
      out += '[';
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (i > 0) out += ',';
        appendJsLiteral(out, object.at(i), depth + 1);
      }
      out += ']';
      return;
    }
    case Object::Kind::map:
    case Object::Kind::record: {
      out += '{';
      bool first = true;
      for (const std::string& key : object.keys()) {
        if (!first) out += ',';
        first = false;
        appendJsQuoted(out, key);
        out += ':';
        appendJsLiteral(out, object.get(key).value_or(Value()), depth + 1);
      }
      out += '}';
      return;
    }
  }
}

void appendJsLiteral(std::string& out, const Value& value, int depth) {
  if (depth > kMaxJsDepth) {
    out += "null";
    return;
  }
  struct Visit {
    std::string& out;
    int depth;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(double d) const { appendDouble(out, d); }
    void operator()(const std::string& s) const { appendJsQuoted(out, s); }
    void operator()(const Value::SharedText& s) const { appendJsQuoted(out, s ? std::string_view(*s) : std::string_view()); }
    void operator()(const BorrowedText& s) const { appendJsQuoted(out, s.text()); }
    void operator()(const std::shared_ptr<const Object>& o) const {
      if (o) {
        appendJsObject(out, *o, depth);
      } else {
        out += "null";
      }
    }
    // A time as a script reads one back with new Date(...): RFC 3339.
    void operator()(const Time& t) const { appendJsQuoted(out, t.format("2006-01-02T15:04:05.999999999Z07:00")); }
    void operator()(const tmpl::Complex&) const { out += "null"; }  // script has no complex numbers
  };
  std::visit(Visit{out, depth}, value.data);
}

bool isHarmlessCssChar(char c) {
  return isAlnum(c) || c == '-' || c == '#' || c == '.' || c == '%' || c == '_' || c == ' ' || c == ',';
}

}  // namespace

std::string escapeHtml(std::string_view text) { return escapeHtmlWith(text, false); }

std::string escapeHtmlUnquoted(std::string_view text) { return escapeHtmlWith(text, true); }

void appendEscapedHtml(std::string& out, std::string_view text) { appendHtmlWith(out, text, false); }

void appendEscapedHtmlUnquoted(std::string& out, std::string_view text) { appendHtmlWith(out, text, true); }

// The whole text checked by blocks first; a text they stop in (or cannot
// take) is read again byte by byte, which lets through what they do not.
bool isPlainHtml(std::string_view text, bool unquoted) {
  if (!unquoted && allPlainHtml(text)) return true;
  return plainRunHtml(text, 0, unquoted) == text.size();
}

bool isPlainUrlInQuotedAttr(std::string_view text) {
  if (allPlainUrlInQuotedAttr(text)) return true;
  std::size_t from = skipPlainUrlInQuotedAttr(text, 0);
  return plainRun(kPlain.urlInQuotedAttr, text, 0, from) == text.size();
}

std::string filterAttrName(std::string_view text) {
  // An empty name would let the "=" after it give its value to the attribute before.
  if (text.empty()) return std::string(kFilterFailsafe);
  std::string name(text);
  for (char& c : name) {
    if (!isAlnum(c) && c != '_' && c != '-') return std::string(kFilterFailsafe);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (attrKindOf(name) != AttrKind::plain) return std::string(kFilterFailsafe);
  return name;
}

bool hasSafeUrlScheme(std::string_view text) {
  std::size_t end = text.find_first_of(":/?#");
  if (end == std::string_view::npos || text[end] != ':') return true;  // no scheme: relative
  std::string scheme(text.substr(0, end));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void appendNormalizedUrl(std::string& out, std::string_view text, bool srcset) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = plainRunUrl(text, i, srcset);
    out.append(text.data() + i, run);
    i += run;
    if (i == text.size()) break;
    char c = text[i];
    // A "%" stays only where it begins an escape.
    if (c == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
      out += c;
    } else {
      appendPercent(out, static_cast<unsigned char>(c));
    }
    ++i;
  }
}

std::string normalizeUrl(std::string_view text, bool srcset) {
  std::string out;
  out.reserve(text.size());
  appendNormalizedUrl(out, text, srcset);
  return out;
}

std::string escapeUrlQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      appendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string jsValue(const Value& value) {
  std::string out = " ";
  appendJsLiteral(out, value, 0);
  out += ' ';
  return out;
}

std::string escapeJsString(std::string_view text) { return escapeJsWith(text, false); }

std::string escapeJsRegexp(std::string_view text) {
  if (text.empty()) return "(?:)";  // "//" would start a comment
  return escapeJsWith(text, true);
}

std::string filterCss(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      if (!isHarmlessCssChar(text[i])) return std::string(kFilterFailsafe);
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(text, i);
    if (!d.valid || !isPrintableRune(d.rune)) return std::string(kFilterFailsafe);
    i += d.size;
  }
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // An old script hook of style values, even without its parenthesis.
  if (lowered.find("expression") != std::string::npos) return std::string(kFilterFailsafe);
  return std::string(text);
}

std::string escapeCss(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune d = decodeRune(text, i);
    i += d.size;
    char32_t r = d.rune;
    bool escape = r < 0x20 || r == 0x7F;
    if (r < 0x80) {
      escape = escape || std::string_view("\"'\\<>&()/;{}").find(static_cast<char>(r)) != std::string_view::npos;
    }
    if (r == 0) r = kReplacementChar, escape = false;
    if (!escape) {
      appendRune(out, r);  // an invalid byte decodes as U+FFFD
      continue;
    }
    out += '\\';
    if (r >= 0x10) out += kHex[r >> 4];
    out += kHex[r & 0xF];
    // One white space after a hex escape belongs to it; add it where the next
    // character would otherwise be read as part of the number, and at the end,
    // where the template's own text follows.
    if (i == text.size() || isHexDigit(text[i]) || text[i] == ' ' || text[i] == '\t') out += ' ';
  }
  return out;
}

}  // namespace htmltemplate::detail
