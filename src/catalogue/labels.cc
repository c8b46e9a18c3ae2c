// The text rules of the catalogue labels: upper-casing, title-casing, the
// version of a codename and the first field of a checksum sidecar.
#include <unicode/uchar.h>

#include <cstdint>

#include "catalogue/scan.h"

namespace catalogue {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t codePoint;  // kReplacement for a byte outside any valid sequence
  std::size_t length;  // bytes consumed, at least 1
};

// Decodes the code point at `text[i]`. A byte that does not start a complete,
// shortest-form, non-surrogate sequence up to U+10FFFF decodes alone as U+FFFD,
// so every such byte becomes one replacement character.
Decoded decodeAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1};
  }
  if (text.size() - i < length) return {kReplacement, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    const unsigned char min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
    if (next < min || next > max) return {kReplacement, 1};
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, length};
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isUnicodeSpace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

// A title-casing word boundary: among ASCII, everything but letters, digits and
// "_"; beyond ASCII, only white space.
bool isSeparator(char32_t cp) {
  if (cp < 0x80) {
    const bool word = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                      cp == '_';
    return !word;
  }
  return isUnicodeSpace(cp);
}

std::string replaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  if (const std::size_t at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

}  // namespace

std::string parseVersion(std::string_view release) {
  if (release == "focal") return "20.04";
  if (release == "jammy") return "22.04";
  if (release == "noble") return "24.04";
  return std::string(release);
}

std::string toUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (isAscii(text)) {
    for (char c : text) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    return out;
  }
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decodeAt(text, i);
    appendUtf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(d.codePoint))));
    i += d.length;
  }
  return out;
}

std::string toTitle(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t previous = ' ';  // the first character starts a word
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decodeAt(text, i);
    const char32_t cp =
        isSeparator(previous) ? static_cast<char32_t>(u_totitle(static_cast<UChar32>(d.codePoint))) : d.codePoint;
    appendUtf8(out, cp);
    previous = d.codePoint;
    i += d.length;
  }
  return out;
}

std::string boardLabel(std::string_view part) { return toUpper(replaceFirst(part, "qubrix", "QUBRIX-")); }

std::string releaseLabel(std::string_view codename) {
  return "Ubuntu " + parseVersion(codename) + " (" + toTitle(codename) + ")";
}

std::string variantLabel(std::string_view part) {
  std::string spaced(part);
  for (char& c : spaced) {
    if (c == '-') c = ' ';
  }
  return toTitle(spaced);
}

std::optional<std::string_view> firstField(std::string_view content) {
  if (isAscii(content)) {
    std::size_t begin = 0;
    while (begin < content.size() && isAsciiSpace(static_cast<unsigned char>(content[begin]))) ++begin;
    if (begin == content.size()) return std::nullopt;
    std::size_t end = begin;
    while (end < content.size() && !isAsciiSpace(static_cast<unsigned char>(content[end]))) ++end;
    return content.substr(begin, end - begin);
  }
  // Beyond ASCII the Unicode white space separates as well; the field keeps
  // its bytes as they stand, invalid ones included.
  std::size_t begin = 0;
  Decoded d{};
  while (begin < content.size() && isUnicodeSpace((d = decodeAt(content, begin)).codePoint)) begin += d.length;
  if (begin == content.size()) return std::nullopt;
  std::size_t end = begin;
  while (end < content.size() && !isUnicodeSpace((d = decodeAt(content, end)).codePoint)) end += d.length;
  return content.substr(begin, end - begin);
}

}  // namespace catalogue
