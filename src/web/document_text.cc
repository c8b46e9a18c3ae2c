/*
 * Appends text of unknown encoding to JSON or XML output, escaping what the format reserves. Both
 * writers handle ASCII byte by byte and pass the rest to decodeRune, moving on by the size it
 * reports and writing U+FFFD where it finds no valid sequence. They add to the end of out and
 * leave its earlier content alone. Each text should pass through once, as a second pass would
 * escape the escapes.
 */
#include "web/document_text.h"

#include <cstdio>

#include "template/utf8.h"

namespace web {
namespace {

using tmpl::detail::appendRune;
using tmpl::detail::decodeRune;
using tmpl::detail::kReplacementChar;

void appendHex4(std::string& out, unsigned value) {
  // Two characters, four digits and the NUL take 7 bytes; the callers pass at most 0x2029.
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", value);
  out += text;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Plain ASCII is copied here, 0x7F included, so below remain quotes, backslashes, control
    // characters and bytes from 0x80 up.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      appendHex4(out, c);
      ++i;
      continue;
    }
    const auto rune = decodeRune(text, i);
    i += rune.size;
    if (rune.rune == 0x2028 || rune.rune == 0x2029) {
      appendHex4(out, static_cast<unsigned>(rune.rune));
    } else {
      appendRune(out, rune.valid ? rune.rune : kReplacementChar);
    }
  }
  out.push_back('"');
}

void appendXmlText(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Stepping here covers every case of the switch, as each consumes one byte.
      ++i;
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // As references they survive attribute-value normalisation.
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
          if (c < 0x20) {
            appendRune(out, kReplacementChar);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    const auto rune = decodeRune(text, i);
    i += rune.size;
    // U+FFFE and U+FFFF can be encoded correctly in UTF-8, so a valid decode alone is not enough.
    const bool allowed = rune.valid && rune.rune != 0xFFFE && rune.rune != 0xFFFF;
    appendRune(out, allowed ? rune.rune : kReplacementChar);
  }
}

}  // namespace web
