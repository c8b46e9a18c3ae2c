/*
 * Holds the request-line check to one table of inputs, read in two ways. One test hands over each
 * text whole, the other feeds a single check object prefixes that grow by a byte. Both must end at
 * the row's verdict, so a new row is covered by both.
 */
#include "http/request_line.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using Verdict = http::RequestLineCheck::Verdict;

struct Case {
  std::string received;
  Verdict verdict;
};

// Incomplete rows are beginnings that more bytes could still make well formed; malformed ones are
// past saving whatever follows. The row with a NUL gives its length, 17, because a plain literal
// would stop at the NUL and leave "GET /", which is only incomplete.
const Case kCases[] = {
    {"GET / HTTP/1.1\r\n", Verdict::kWellFormed},
    {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Verdict::kWellFormed},
    {"OPTIONS * HTTP/1.0\r\n", Verdict::kWellFormed},
    {"CONNECT example.com:443 HTTP/1.1\r\n", Verdict::kWellFormed},
    {"GET http://h/p?q=%20 HTTP/1.1\r\n", Verdict::kWellFormed},
    {"GET /\xc3\xa4 HTTP/1.1\r\n", Verdict::kWellFormed},
    {"X-Custom_1 / HTTP/1.1\r\n", Verdict::kWellFormed},
    {"GET / HTTP/2.0\r\n", Verdict::kWellFormed},  // well formed; the version is the parser's to refuse
    {"", Verdict::kIncomplete},
    {"GET", Verdict::kIncomplete},
    {"GET ", Verdict::kIncomplete},
    {"GET /download/", Verdict::kIncomplete},
    {"GET / ", Verdict::kIncomplete},
    {"GET / HTTP/1.", Verdict::kIncomplete},
    {"GET / HTTP/1.1", Verdict::kIncomplete},
    {"GET / HTTP/1.1\r", Verdict::kIncomplete},
    {"GET / \r\n\r\n", Verdict::kMalformed},
    {"GET / 1.1\r\n\r\n", Verdict::kMalformed},
    {"GET / X\r\n", Verdict::kMalformed},
    {"GET / H\r\n", Verdict::kMalformed},
    {"GET / HTTP/1\r\n", Verdict::kMalformed},
    {"GET / HTTP/1.1 \r\n", Verdict::kMalformed},
    {"GET / HTTP/1.10\r\n", Verdict::kMalformed},
    {"GET / HTTP/x.1\r\n", Verdict::kMalformed},
    {"GET / http/1.1\r\n", Verdict::kMalformed},
    {"GET / HTTP/1.1\n", Verdict::kMalformed},
    {"GET / HTTP/1.1\r\r", Verdict::kMalformed},
    {"GET  / HTTP/1.1\r\n", Verdict::kMalformed},
    {"GET /  HTTP/1.1\r\n", Verdict::kMalformed},
    {" GET / HTTP/1.1\r\n", Verdict::kMalformed},
    {"\r\nGET / HTTP/1.1\r\n", Verdict::kMalformed},
    {"GET\r\n", Verdict::kMalformed},
    {"GET /\r\n", Verdict::kMalformed},
    {"GET\t/ HTTP/1.1\r\n", Verdict::kMalformed},
    {"GET /a\tb HTTP/1.1\r\n", Verdict::kMalformed},
    {"G(T / HTTP/1.1\r\n", Verdict::kMalformed},
    {std::string("GET /\0 HTTP/1.1\r\n", 17), Verdict::kMalformed},
    {"GET /\x7f HTTP/1.1\r\n", Verdict::kMalformed},
};

TEST(RequestLineTest, Verdicts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(http::checkRequestLine(c.received), c.verdict);
  }
}

// The verdict does not depend on how the bytes arrive, and only the new bytes are read.
TEST(RequestLineTest, ByteByByteGivesTheSameVerdict) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.received);
    http::RequestLineCheck check;
    // The empty row never enters the loop, so this call gives the verdict compared at the end.
    Verdict last = check.advance("");
    for (std::size_t n = 1; n <= c.received.size(); ++n) {
      Verdict now = check.advance(std::string_view(c.received).substr(0, n));
      // A final verdict must hold for the rest of the row: the one with a Host field is well
      // formed at byte 16, and the 11 bytes after it may not change that.
      if (last != Verdict::kIncomplete) {
        EXPECT_EQ(now, last) << "a verdict changed at byte " << n;
      }
      last = now;
    }
    EXPECT_EQ(last, c.verdict);
  }
}

}  // namespace
