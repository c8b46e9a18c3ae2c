/*
 * Checks the time-based side of conditional requests, from reading HTTP dates to deciding what a
 * request's fields mean for a file. The date tests cover parseHttpDate alone, and modTimeOf turns
 * a file's timestamp into a value or into "unknown". The remaining tests build a request with
 * makeRequest and hand it, with a modification time, to the three deciding functions: one for
 * files, one for listings and one for If-Range. Nearly all of them use kModified and the dates one
 * second to either side of it.
 */
#include "web/preconditions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/date.h"

namespace web {
namespace {

constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// kSame is kModified written as text, and its two neighbours differ by a single second, the
// smallest step an HTTP date can express. A comparison that is off by one or uses the wrong
// operator therefore changes a result.
const std::string kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
const std::string kLater = "Sun, 06 Nov 1994 08:49:38 GMT";

http::Request makeRequest(std::string method, const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Request r;
  r.method = std::move(method);
  r.path = "/download/a.img.xz";
  for (const auto& [name, value] : fields) r.headers.add(name, value);
  return r;
}

// The three forms are the fixed-length date, the RFC 850 date with a two-digit year, and asctime.
// For asctime the day may be padded with a space or with a zero.
TEST(HttpDateTest, ReadsTheThreeFormsOfTheSameInstant) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseHttpDate(text, 2025), kModified);
  }
}

// The second argument is the year that two-digit years are measured from. With 2025, 70 could be
// 2070, which is 45 years ahead and stays, while 76 would be 2076, 51 years ahead, and so becomes
// 1976.
TEST(HttpDateTest, TwoDigitYearsMoreThanFiftyYearsAheadBelongToThePastCentury) {
  EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT", 2025), parseHttpDate("Tue, 01 Jan 2070 00:00:00 GMT"));
  EXPECT_EQ(parseHttpDate("Friday, 01-Jan-76 00:00:00 GMT", 2025), parseHttpDate("Thu, 01 Jan 1976 00:00:00 GMT"));
  EXPECT_EQ(parseHttpDate("Saturday, 01-Jan-00 00:00:00 GMT", 2025), parseHttpDate("Sat, 01 Jan 2000 00:00:00 GMT"));
}

// The result is an optional, so 0 and -1 are proper times and must not double as error values. The
// leap day is 11016 days after the epoch: 11016 * 86400 + 43200 = 951825600. The last case is the
// final second that a four-digit year can hold.
TEST(HttpDateTest, EdgesOfTheCalendar) {
  EXPECT_EQ(parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(parseHttpDate("Wed, 31 Dec 1969 23:59:59 GMT"), -1);
  EXPECT_EQ(parseHttpDate("Tue, 29 Feb 2000 12:00:00 GMT"), 951825600);
  EXPECT_EQ(parseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT"), 253402300799);
}

// The whole text has to match one form exactly. Letter case, digit counts, the zone name and a
// trailing space all matter, and the day must exist in its month, so 29 Feb 1900 is refused
// because 1900 was no leap year. A second of 60 is refused too.
TEST(HttpDateTest, AnythingElseIsNoDate) {
  for (const char* text : {
           "", "garbage", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ",
           "sun, 06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
           "Mon, 29 Feb 1900 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:60 GMT", "Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 8:49:37 GMT",
           "Sun, 06 Nov +994 08:49:37 GMT", "Sunday, 06-Nov-1994 08:49:37 GMT", "Sun, 06-Nov-94 08:49:37 GMT",
           "Sun Nov  6 08:49:37 94", "Sun Nov 6 08:49:37 1994", "1994-11-06T08:49:37Z", "784111777"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseHttpDate(text).has_value());
  }
}

// Formatting and parsing must be inverses, also for a time before the epoch: -86400 is the start
// of 31 Dec 1969.
TEST(HttpDateTest, AFormattedDateReadsBack) {
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1}, kModified, std::int64_t{1700000000},
                         std::int64_t{-86400}, std::int64_t{4102444800}}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(parseHttpDate(http::formatHttpDate(static_cast<std::time_t>(t))), t);
  }
}

// A timestamp of exactly zero counts as unknown, as does the first second of year 1, which is
// -62135596800. One nanosecond past the epoch is a known time again, and its value is then 0, so
// callers have to tell an empty result from a zero one.
TEST(ModTimeTest, TheEpochAndTheZeroTimeCarryNoTime) {
  EXPECT_EQ(modTimeOf({0, 0}), std::nullopt);
  EXPECT_EQ(modTimeOf({-62135596800, 0}), std::nullopt);
  EXPECT_EQ(modTimeOf({0, 1}), 0);  // not exactly the epoch
  EXPECT_EQ(modTimeOf({kModified, 999999999}), kModified);  // whole seconds
}

// One row of the table below: the request to build and the decision expected for a file modified
// at kModified.
struct ConditionCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;
  Precondition expected;
};

TEST(PreconditionsTest, FieldsAndMethodsDecideInTheOrderOfRfc7232) {
  using enum Precondition;
  // If-Match is judged first, and If-Unmodified-Since only when If-Match is absent. A failure
  // there ends the matter. Next comes If-None-Match, and If-Modified-Since only in its absence and
  // only for GET and HEAD. No entity tag is ever handed in, so a listed tag matches nothing: it
  // fails If-Match but lets If-None-Match proceed. Only a star matches, and only if the list is
  // readable up to it.
  const std::vector<ConditionCase> cases = {
      {"no fields", "GET", {}, proceed},
      {"If-Match star", "GET", {{"If-Match", "*"}}, proceed},
      {"If-Match star after a tag", "GET", {{"If-Match", "\"a\", *"}}, proceed},
      {"If-Match tag", "GET", {{"If-Match", "\"abc\""}}, failed},
      {"If-Match weak tag", "PUT", {{"If-Match", "W/\"abc\""}}, failed},
      {"If-Match star after garbage", "GET", {{"If-Match", "abc, *"}}, failed},
      {"empty If-Match is absent", "GET", {{"If-Match", ""}}, proceed},
      {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", kLater}}, proceed},
      {"If-Unmodified-Since same", "POST", {{"If-Unmodified-Since", kSame}}, proceed},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", kEarlier}}, failed},
      {"If-Unmodified-Since earlier, POST", "POST", {{"If-Unmodified-Since", kEarlier}}, failed},
      {"If-Unmodified-Since unreadable", "GET", {{"If-Unmodified-Since", "yesterday"}}, proceed},
      {"If-Match star hides If-Unmodified-Since", "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}}, proceed},
      {"If-None-Match star GET", "GET", {{"If-None-Match", "*"}}, notModified},
      {"If-None-Match star HEAD", "HEAD", {{"If-None-Match", "*"}}, notModified},
      {"If-None-Match star POST", "POST", {{"If-None-Match", "*"}}, failed},
      {"If-None-Match star DELETE", "DELETE", {{"If-None-Match", "*"}}, failed},
      {"If-None-Match tag", "GET", {{"If-None-Match", "\"abc\""}}, proceed},
      {"If-None-Match tag hides If-Modified-Since", "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kSame}}, proceed},
      {"If-Modified-Since same", "GET", {{"If-Modified-Since", kSame}}, notModified},
      {"If-Modified-Since later", "HEAD", {{"If-Modified-Since", kLater}}, notModified},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", kEarlier}}, proceed},
      {"If-Modified-Since RFC 850", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, notModified},
      {"If-Modified-Since asctime", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, notModified},
      {"If-Modified-Since POST", "POST", {{"If-Modified-Since", kSame}}, proceed},
      {"If-Modified-Since unreadable", "GET", {{"If-Modified-Since", "not a date"}}, proceed},
      {"failed If-Match wins over If-None-Match", "GET",
       {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, failed},
      {"failed If-Unmodified-Since wins over If-Modified-Since", "GET",
       {{"If-Unmodified-Since", kEarlier}, {"If-Modified-Since", kSame}}, failed},
  };
  for (const ConditionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluatePreconditions(makeRequest(c.method, c.fields), kModified), c.expected);
  }
}

TEST(PreconditionsTest, AnUnknownModificationTimeIgnoresDatesButNotStars) {
  // A default ModTime holds no time. It must not be treated as 0, or the first request below would
  // be answered as not modified, since 1994 is later than the epoch.
  const ModTime none;
  EXPECT_EQ(evaluatePreconditions(makeRequest("GET", {{"If-Modified-Since", kSame}}), none),
            Precondition::proceed);
  EXPECT_EQ(evaluatePreconditions(makeRequest("GET", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}),
                                  none),
            Precondition::proceed);
  EXPECT_EQ(evaluatePreconditions(makeRequest("GET", {{"If-None-Match", "*"}}), none), Precondition::notModified);
}

// Unlike evaluatePreconditions, this ignores If-None-Match altogether: a tag does not hide the
// date beside it, and a star alone does not make the listing unmodified.
TEST(PreconditionsTest, ListingsAnswerOnlyIfModifiedSince) {
  EXPECT_TRUE(listingNotModified(makeRequest("GET", {{"If-Modified-Since", kSame}}), kModified));
  EXPECT_TRUE(listingNotModified(makeRequest("GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kLater}}),
                                 kModified));
  EXPECT_FALSE(listingNotModified(makeRequest("GET", {{"If-Modified-Since", kEarlier}}), kModified));
  EXPECT_FALSE(listingNotModified(makeRequest("POST", {{"If-Modified-Since", kSame}}), kModified));
  EXPECT_FALSE(listingNotModified(makeRequest("GET", {{"If-None-Match", "*"}}), kModified));
}

// Here the modification time is part of the row, because one case needs it to be unknown. A true
// honoured means the Range field stays in force, which is also the answer when there is no
// If-Range at all.
struct IfRangeCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;
  ModTime modified;
  bool honoured;
};

// The date must equal the modification time. A later one drops the range as well, although
// If-Modified-Since would accept it. An unknown time matches nothing, not even the epoch.
TEST(PreconditionsTest, IfRangeKeepsTheRangeOnlyForTheExactSecond) {
  const std::vector<IfRangeCase> cases = {
      {"no If-Range", "GET", {}, kModified, true},
      {"same date", "GET", {{"If-Range", kSame}}, kModified, true},
      {"same date asctime", "HEAD", {{"If-Range", "Sun Nov  6 08:49:37 1994"}}, kModified, true},
      {"earlier date", "GET", {{"If-Range", kEarlier}}, kModified, false},
      {"later date", "GET", {{"If-Range", kLater}}, kModified, false},
      {"entity tag", "GET", {{"If-Range", "\"abc\""}}, kModified, false},
      {"weak tag", "GET", {{"If-Range", "W/\"abc\""}}, kModified, false},
      {"not a date", "GET", {{"If-Range", "whenever"}}, kModified, false},
      {"unknown time", "GET", {{"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, std::nullopt, false},
      {"POST ignores If-Range", "POST", {{"If-Range", kEarlier}}, kModified, true},
  };
  for (const IfRangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rangeHonoured(makeRequest(c.method, c.fields), c.modified), c.honoured);
  }
}

}  // namespace
}  // namespace web
