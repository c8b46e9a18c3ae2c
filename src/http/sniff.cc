#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace http {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// The white space bytes that may precede markup and text (WHATWG: 0x09 0x0A 0x0C 0x0D 0x20).
bool isWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text (WHATWG "binary data byte").
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view skipWhiteSpace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhiteSpace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// Pattern and mask of equal length; a data byte matches when (byte & mask) == pattern.
struct MaskedSignature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte compared exactly
  std::string_view type;
  bool skipLeadingWhiteSpace = false;
};

bool matches(const MaskedSignature& s, std::string_view data) {
  if (s.skipLeadingWhiteSpace) data = skipWhiteSpace(data);
  if (data.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    if (!s.mask.empty()) b &= static_cast<unsigned char>(s.mask[i]);
    if (b != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

// The HTML signatures: letters compare without regard to case and the tag
// must be followed by a space or ">" (the "tag-terminating byte").
bool matchesHtml(std::string_view tag, std::string_view data) {
  data = skipWhiteSpace(data);
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    if (b >= 'a' && b <= 'z') b &= 0xdf;
    if (b != static_cast<unsigned char>(tag[i])) return false;
  }
  char terminator = data[tag.size()];
  return terminator == ' ' || terminator == '>';
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st + 3 <= boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// An EBML document whose DocType element (0x42 0x82) within the first 38
// bytes says "webm".
bool matchesWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1a\x45\xdf\xa3") return false;
  std::size_t iter = 4;
  while (iter < data.size() && iter < 38) {
    if (static_cast<unsigned char>(data[iter]) == 0x42 && iter + 1 < data.size() &&
        static_cast<unsigned char>(data[iter + 1]) == 0x82) {
      iter += 2;
      if (iter >= data.size()) return false;
      // The length of the element's size field is given by its leading zero bits.
      unsigned char first = static_cast<unsigned char>(data[iter]);
      std::size_t sizeLength = 1;
      for (unsigned char m = 0x80; m != 0 && (first & m) == 0; m >>= 1) ++sizeLength;
      iter += sizeLength;
      if (iter + 4 > data.size()) return false;
      return data.substr(iter, 4) == "webm";
    }
    ++iter;
  }
  return false;
}

constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

using namespace std::string_view_literals;

// In the order the standard tries them, after the HTML tags.
const MaskedSignature kSignatures[] = {
    {"<?xml", "", "text/xml; charset=utf-8", true},
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xfe\xff", "", "text/plain; charset=utf-16be"},
    {"\xff\xfe", "", "text/plain; charset=utf-16le"},
    {"\xef\xbb\xbf", "", "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv,
     "image/webp"},
    {"\x89PNG\x0d\x0a\x1a\x0a", "", "image/png"},
    {"\xff\xd8\xff", "", "image/jpeg"},
    // Audio and video (mp4 and webm are rules of their own, tried after these).
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "audio/wave"},
};

const MaskedSignature kLaterSignatures[] = {
    // Fonts: an embedded OpenType font carries "LP" at offset 34.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
    // Archives.
    {"\x1f\x8b\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {"Rar!\x1a\x07\x00"sv, "", "application/x-rar-compressed"},
    {"Rar!\x1a\x07\x01\x00"sv, "", "application/x-rar-compressed"},
    {"\x00" "asm"sv, "", "application/wasm"},
};

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtml(tag, data)) return "text/html; charset=utf-8";
  }
  for (const auto& s : kSignatures) {
    if (matches(s, data)) return s.type;
  }
  if (matchesMp4(data)) return "video/mp4";
  if (matchesWebm(data)) return "video/webm";
  for (const auto& s : kLaterSignatures) {
    if (matches(s, data)) return s.type;
  }
  for (unsigned char c : skipWhiteSpace(data)) {
    if (isBinaryByte(c)) return kOctetStream;
  }
  return kTextPlain;
}

}  // namespace http
