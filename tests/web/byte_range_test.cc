/*
 * Checks how the value of a Range header and a file size become a list of start and length pairs,
 * or an error that says whether the value is malformed or merely unsatisfiable. Two tables drive
 * the form of parseRange that returns its list, one for accepted values and one for refused ones.
 * Further tests cover the sum of the lengths and the form that fills a list owned by the caller.
 */
#include "web/byte_range.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace web {
namespace {

struct GoodCase {
  std::string value;
  std::int64_t size;
  // The header's positions are inclusive, so 0-99 is {0, 100}.
  std::vector<ByteRange> ranges;  // as {start, length}
};

TEST(ParseRangeTest, SatisfiableValuesGiveTheirRangesInRequestOrder) {
  // A suffix counts back from the end: -5 of 1000 starts at 995. A value with no pieces succeeds
  // with an empty list, which differs from being unsatisfiable.
  const std::vector<GoodCase> cases = {
      {"bytes=0-99", 1000, {{0, 100}}},
      {"bytes=0-0", 1000, {{0, 1}}},
      {"bytes=999-999", 1000, {{999, 1}}},
      {"bytes=500-", 1000, {{500, 500}}},
      {"bytes=0-", 1000, {{0, 1000}}},
      {"bytes=-1", 1000, {{999, 1}}},
      {"bytes=-5000", 1000, {{0, 1000}}},           // suffix longer than the file
      {"bytes=-1000", 1000, {{0, 1000}}},
      {"bytes=990-2000", 1000, {{990, 10}}},        // last position cut to the end
      {"bytes=0-9223372036854775806", 1000, {{0, 1000}}},
      {"bytes=20-29,0-9", 1000, {{20, 10}, {0, 10}}},  // not sorted
      {"bytes=0-9,5-14", 1000, {{0, 10}, {5, 10}}},    // overlap kept
      {"bytes=0-,0-", 1000, {{0, 1000}, {0, 1000}}},
      {"bytes=0-9,1000-2000", 1000, {{0, 10}}},        // unsatisfiable piece dropped
      {"bytes= 0-9 ,\t-5\t", 1000, {{0, 10}, {995, 5}}},
      {"bytes=,0-9,,", 1000, {{0, 10}}},               // empty pieces dropped
      {"bytes=007-008", 1000, {{7, 2}}},
      {"bytes=", 1000, {}},                            // no pieces: no range at all
      {"bytes=,, ,", 1000, {}},
      {"bytes=", 0, {}},
      {"bytes=0-", 1, {{0, 1}}},
      {"bytes=4294967296-4294967305", 5368709120, {{4294967296, 10}}},  // past 4 GiB
      {"bytes=-1", 5368709120, {{5368709119, 1}}},
  };
  for (const GoodCase& c : cases) {
    // The size is included because values such as "bytes=-1" appear with more than one.
    SCOPED_TRACE(c.value + " size " + std::to_string(c.size));
    auto ranges = parseRange(c.value, c.size);
    ASSERT_TRUE(ranges.has_value());
    EXPECT_EQ(*ranges, c.ranges);
  }
}

struct BadCase {
  std::string value;
  std::int64_t size;
  RangeError error;
};

TEST(ParseRangeTest, MalformedAndUnsatisfiableValuesAreTold) {
  constexpr auto M = RangeError::malformed;
  constexpr auto U = RangeError::unsatisfiable;
  // 9223372036854775807 is the largest 64-bit signed value, so as a start it is only
  // unsatisfiable; one more is malformed.
  const std::vector<BadCase> cases = {
      {"bytes=5-3", 1000, M},
      {"bytes=5", 1000, M},
      {"Bytes=0-9", 1000, M},
      {"items=0-9", 1000, M},
      {"bytes 0-9", 1000, M},
      {" bytes=0-9", 1000, M},
      {"", 1000, M},
      {"bytes=1000-,5-3", 1000, M},  // a malformed piece spoils an unsatisfiable one
      {"bytes=0-9,x", 1000, M},
      {"bytes=-", 1000, M},
      {"bytes=--5", 1000, M},
      {"bytes=-5-6", 1000, M},
      {"bytes=a-b", 1000, M},
      {"bytes=+1-2", 1000, M},
      {"bytes=0x10-20", 1000, M},
      {"bytes=0 - 9", 1000, M},
      {"bytes=1000-abc", 1000, M},  // syntax is checked before satisfiability
      {"bytes=9223372036854775808-", 1000, M},       // overflows 63 bits
      {"bytes=-9223372036854775808", 1000, M},
      {"bytes=0-99999999999999999999999", 1000, M},
      {"bytes=1000-", 1000, U},
      {"bytes=1000-1000", 1000, U},
      {"bytes=5000-6000", 1000, U},
      {"bytes=-0", 1000, U},
      {"bytes=1000-,-0", 1000, U},
      {"bytes=0-", 0, U},
      {"bytes=-1", 0, U},  // any suffix on an empty file
      {"bytes=-100", 0, U},
      {"bytes=9223372036854775807-", 1000, U},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.value + " size " + std::to_string(c.size));
    auto ranges = parseRange(c.value, c.size);
    // error() may only be read when there is no list, so this must stop the test.
    ASSERT_FALSE(ranges.has_value());
    EXPECT_EQ(ranges.error(), c.error);
  }
}

TEST(ParseRangeTest, TotalLengthSaturatesInsteadOfOverflowing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Overlapping bytes count twice: 10 + 10.
  EXPECT_EQ(totalLength({{0, 10}, {5, 10}}), 20);
  // A plain sum of these would overflow a signed integer, which is undefined behaviour.
  EXPECT_EQ(totalLength({{0, kMax}, {0, kMax}}), kMax);
}

}  // namespace
// Into one list reused value after value: each result is that value's alone.
TEST(ParseRangeTest, IntoAReusedListReplacesWhatItHeld) {
  std::vector<ByteRange> ranges;
  ASSERT_TRUE(parseRange("bytes=0-0,2-2,4-4", 10, ranges));
  EXPECT_EQ(ranges.size(), 3u);
  // The three earlier ranges must be gone, not followed by a fourth.
  ASSERT_TRUE(parseRange("bytes=1-1", 10, ranges));
  EXPECT_EQ(ranges, (std::vector<ByteRange>{{1, 1}}));
  EXPECT_EQ(parseRange("bytes=20-", 10, ranges).error(), RangeError::unsatisfiable);
  // Success with no ranges must also empty the list.
  ASSERT_TRUE(parseRange("bytes=", 10, ranges));
  EXPECT_TRUE(ranges.empty());
}

}  // namespace web
