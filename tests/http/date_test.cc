#include "http/date.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatHttpDateTest, ImfFixdateInGmt) {
  EXPECT_EQ(http::formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");  // RFC 7231's example
  EXPECT_EQ(http::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http::formatHttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST(FormatHttpDateTest, IntoABufferGivesTheSameText) {
  http::HttpDateBuffer buffer;
  buffer.fill('#');
  for (std::time_t t : {std::time_t{784111777}, std::time_t{0}, std::time_t{-1}, std::time_t{253402300800},
                        std::time_t{-62135596800}}) {
    EXPECT_EQ(http::formatHttpDate(t, buffer), http::formatHttpDate(t)) << t;
  }
  EXPECT_EQ(http::formatHttpDate(253402300800, buffer), "Sat, 01 Jan 10000 00:00:00 GMT");
}

}  // namespace
