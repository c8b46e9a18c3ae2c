/*
 * Judges a request line with a small state machine that takes one byte at a time. The machine goes
 * from method to target to version to line feed, and stops for good at the first byte that does
 * not fit or once the line is complete. Its position is kept between calls, so a line arriving in
 * pieces is not scanned again from the start; the one-piece check runs a fresh machine once.
 */
#include "http/request_line.h"

#include <cstring>

namespace http {
namespace {

constexpr std::string_view kVersionName = "HTTP/";
constexpr std::size_t kVersionLength = 8;  // "HTTP/" digit "." digit

// RFC 7230 section 3.2.6: tchar.
bool isTokenByte(unsigned char c) {
  // strchr also matches the terminating NUL of its string, so a zero byte has to be ruled out
  // first.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// What the parser takes in a target: no control byte, no space, no DEL.
bool isTargetByte(unsigned char c) { return c > 0x20 && c != 0x7f; }

bool versionByteFits(std::size_t position, unsigned char c) {
  if (position < kVersionName.size()) return c == static_cast<unsigned char>(kVersionName[position]);
  // In "HTTP/1.1" the dot is at position 6, which leaves 5 and 7 for the digits.
  if (position == 6) return c == '.';
  return c >= '0' && c <= '9';
}

}  // namespace

RequestLineCheck::Verdict RequestLineCheck::advance(std::string_view received) {
  for (; seen_ < received.size() && part_ != Part::kDone && part_ != Part::kBad; ++seen_) {
    const auto c = static_cast<unsigned char>(received[seen_]);
    switch (part_) {
      case Part::kMethod:
        // A space before any method byte falls through to the token test and is refused there, so
        // the method cannot be empty.
        if (c == ' ' && partLength_ > 0) {
          part_ = Part::kTarget;
          partLength_ = 0;
        } else if (isTokenByte(c)) {
          ++partLength_;
        } else {
          part_ = Part::kBad;
        }
        break;
      case Part::kTarget:
        if (c == ' ' && partLength_ > 0) {
          part_ = Part::kVersion;
          partLength_ = 0;
        } else if (isTargetByte(c)) {
          ++partLength_;
        } else {
          part_ = Part::kBad;
        }
        break;
      case Part::kVersion:
        // After eight bytes only CR fits: "HTTP/1.10" fails at its final "0".
        if (partLength_ == kVersionLength) {
          part_ = c == '\r' ? Part::kLineFeed : Part::kBad;
        } else if (versionByteFits(partLength_, c)) {
          ++partLength_;
        } else {
          part_ = Part::kBad;
        }
        break;
      case Part::kLineFeed:
        part_ = c == '\n' ? Part::kDone : Part::kBad;
        break;
      case Part::kDone:
      case Part::kBad:
        break;
    }
  }
  if (part_ == Part::kDone) return Verdict::kWellFormed;
  if (part_ == Part::kBad) return Verdict::kMalformed;
  return Verdict::kIncomplete;
}

RequestLineCheck::Verdict checkRequestLine(std::string_view received) {
  RequestLineCheck check;
  return check.advance(received);
}

}  // namespace http
