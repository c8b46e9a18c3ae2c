#include "http/sniff.h"

#include <string>

#include <gtest/gtest.h>

using http::sniffContentType;

namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string data;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

TEST(SniffTest, Signatures) {
  const Case cases[] = {
      // HTML: after white space, case-insensitive, ended by a space or ">".
      {"doctype lower case", " \t\r\n\f<!doctype html><html>", kHtml},
      {"html tag", "<HTML>", kHtml},
      {"head", "<head>", kHtml},
      {"script", "<script src=x>", kHtml},
      {"iframe", "<iframe>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"div", "<DiV >", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"anchor", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"bold", "<b>", kHtml},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"paragraph", "<p>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"tag at the very end", "<html", kText},
      {"tag not terminated", "<htmlx>", kText},
      {"tag followed by slash", "<br/>", kText},
      {"meta is no signature", "<meta charset=utf-8>", kText},
      // XML, documents.
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf after space is text", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      // Byte-order marks.
      {"utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBF<html>", "text/plain; charset=utf-8"},
      // Images.
      {"gif87a", "GIF87a...", "image/gif"},
      {"gif89a", "GIF89a...", "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"bmp", "BM....", "image/bmp"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      // Audio and video.
      {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x24\x08\x00\x00" "AVI LIST"s, "video/avi"},
      {"aiff", "FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"mp3 with id3", "ID3\x04\x00"s, "audio/mpeg"},
      {"mp4", "\x00\x00\x00\x1C" "ftypisom\x00\x00\x02\x00isomiso2mp41"s, "video/mp4"},
      {"mp4 brand only as minor version", "\x00\x00\x00\x10" "ftypqt  mp41"s + "\x00\x00\x00\x00"s, kBinary},
      {"ftyp box longer than the data", "\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"s, kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, kBinary},
      // Fonts.
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"collection", "ttcf\x00\x01"s, "font/collection"},
      {"eot", std::string(34, '\x01') + "LP" + std::string(4, '\x00'), "application/vnd.ms-fontobject"},
      // Archives and wasm.
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      // Text or binary.
      {"empty", "", kText},
      {"plain text", "hello, world\n", kText},
      {"text with escape and form feed", "colour \x1B[0m\f", kText},
      {"utf-8 text", "\xEC\x84\x9C\xEB\xB2\x84", kText},
      {"leading control byte", "\x01hello", kBinary},
      {"nul byte", "abc\x00"s, kBinary},
      {"vertical tab", "a\x0B" "b", kBinary},
      {"xz stream header", "\xFD" "7zXZ\x00\x00\x04"s, kBinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffContentType(c.data), c.type);
  }
}

TEST(SniffTest, OnlyTheFirst512BytesCount) {
  std::string text(512, 'a');
  EXPECT_EQ(http::sniffContentType(text + std::string(1, '\x00')), kText);
  EXPECT_EQ(http::sniffContentType(std::string(511, 'a') + std::string(1, '\x00')), kBinary);
  // White space that fills the window leaves no tag to see.
  EXPECT_EQ(http::sniffContentType(std::string(512, ' ') + "<html>"), kText);
}

}  // namespace
