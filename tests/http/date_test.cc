#include "http/date.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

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

// The arithmetic form against the C library, day by day and at the edges of
// the years it covers: every second of a day, every day of a 400-year cycle.
TEST(FormatHttpDateTest, WritesWhatTheCLibraryWrites) {
  auto library = [](std::time_t t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buffer, static_cast<std::size_t>(n));
  };
  std::vector<std::time_t> times;
  // 1600-01-01 and the 146,097 days of one whole cycle of leap years after it.
  for (std::time_t day = -11676096000; day <= -11676096000 + 146097LL * 86400; day += 86400) {
    times.push_back(day);
    times.push_back(day + 86399);
  }
  for (std::time_t s = 0; s < 86400; ++s) times.push_back(1700000000 - 1700000000 % 86400 + s);
  for (std::time_t edge : {std::time_t{-62167219200}, std::time_t{253402300799}}) {
    for (std::time_t d = -2; d <= 2; ++d) times.push_back(edge + d);
  }
  for (std::time_t t : times) ASSERT_EQ(http::formatHttpDate(t), library(t)) << t;
}
}  // namespace
