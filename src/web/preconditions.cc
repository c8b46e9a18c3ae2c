/*
 * Decides from a request's conditional headers and a file's modification time whether to proceed,
 * answer "not modified" or fail, and whether a Range header still counts. Header values are
 * trimmed, and an empty one counts as absent. Dates in any of three HTTP formats become seconds
 * since 1970, which are compared with the modification time in whole seconds. An unreadable date
 * gives no value: the If-Modified-Since and If-Unmodified-Since checks then have no effect, while
 * If-Range drops the range.
 */
#include "web/preconditions.h"

#include <array>

namespace web {
namespace {

constexpr std::int64_t kZeroTimeSeconds = -62135596800;  // 0001-01-01 00:00:00 UTC

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
bool isOneOf(std::string_view s, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

// Gives 1 to 12, or 0 for an unknown name, which toSeconds refuses; case matters.
int monthIndex(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Exactly `digits.size()` decimal digits; -1 otherwise.
int fixedDigits(std::string_view digits) {
  if (digits.empty()) return -1;
  int value = 0;
  for (char c : digits) {
    // Signs and spaces are refused as well, so "+6" is no number. Callers pass at most four
    // digits, so the value cannot overflow.
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be within 1 to 12, since it indexes the array; toSeconds checks it first.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. Taking 399 off a negative year makes the
  // division round down instead of towards zero, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0 for 1 March. For 6 November it is (153 * 8 + 2) / 5 + 6 -
  // 1 = 250; with 1994 that leads to day 9075 after 1970-01-01.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Fields {
  int year = -1, month = 0, day = -1, hour = -1, minute = -1, second = -1;
};

// "HH:MM:SS"
bool readClock(std::string_view s, Fields& f) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  f.hour = fixedDigits(s.substr(0, 2));
  f.minute = fixedDigits(s.substr(3, 2));
  f.second = fixedDigits(s.substr(6, 2));
  return f.hour >= 0 && f.minute >= 0 && f.second >= 0;
}

// Refuses dates that do not exist, such as 30 February, and a leap second written as 60. Negative
// clock values are not tested here, so readClock must have succeeded first. Day 9075 at 08:49:37
// gives 9075 * 86400 + 31777 = 784111777.
std::optional<std::int64_t> toSeconds(const Fields& f) {
  if (f.year < 0 || f.month < 1 || f.month > 12) return std::nullopt;
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parseImfFixdate(std::string_view s) {
  // The length test comes first because the fixed offsets after it rely on it. The weekday must be
  // a known name but is not compared with the date.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT" || !isOneOf(s.substr(0, 3), kShortDays)) {
    return std::nullopt;
  }
  Fields f;
  f.day = fixedDigits(s.substr(5, 2));
  f.month = monthIndex(s.substr(8, 3));
  f.year = fixedDigits(s.substr(12, 4));
  if (!readClock(s.substr(17, 8), f)) return std::nullopt;
  return toSeconds(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parseRfc850(std::string_view s, int currentYear) {
  // The long day names differ in length, so the text is cut after the comma; what remains has a
  // fixed length of 22.
  const std::size_t comma = s.find(", ");
  if (comma == std::string_view::npos || !isOneOf(s.substr(0, comma), kLongDays)) return std::nullopt;
  s.remove_prefix(comma + 2);
  if (s.size() != 22 || s[2] != '-' || s[6] != '-' || s[9] != ' ' || s.substr(18) != " GMT") {
    return std::nullopt;
  }
  Fields f;
  f.day = fixedDigits(s.substr(0, 2));
  f.month = monthIndex(s.substr(3, 3));
  const int yy = fixedDigits(s.substr(7, 2));
  if (yy < 0 || !readClock(s.substr(10, 8), f)) return std::nullopt;
  // RFC 7231 section 7.1.1.1: a two-digit year more than 50 years in the
  // future means the most recent past year with the same last two digits.
  int year = currentYear - currentYear % 100 + yy;
  // With 2024 as the current year, "94" is first read as 2094, which is past 2074 and becomes
  // 1994, while "74" stays 2074.
  if (year > currentYear + 50) year -= 100;
  f.year = year;
  return toSeconds(f);
}

// "Sun Nov  6 08:49:37 1994" (the day may also be written with two digits)
std::optional<std::int64_t> parseAsctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ' ||
      !isOneOf(s.substr(0, 3), kShortDays)) {
    return std::nullopt;
  }
  Fields f;
  f.month = monthIndex(s.substr(4, 3));
  f.day = s[8] == ' ' ? fixedDigits(s.substr(9, 1)) : fixedDigits(s.substr(8, 2));
  f.year = fixedDigits(s.substr(20, 4));
  if (!readClock(s.substr(11, 8), f)) return std::nullopt;
  return toSeconds(f);
}

int currentUtcYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The field's value, or nullopt when it is absent or empty.
std::optional<std::string_view> field(const http::Request& request, std::string_view name) {
  auto value = request.headers.get(name);
  if (!value) return std::nullopt;
  std::string_view v = trimOws(*value);
  if (v.empty()) return std::nullopt;
  return v;
}

// A date field that counts: present, readable, and compared against a known time.
std::optional<std::int64_t> dateField(const http::Request& request, std::string_view name,
                                      ModTime modified) {
  // A result therefore implies that the modification time is known, and callers dereference it
  // without testing again.
  if (!modified) return std::nullopt;
  auto value = field(request, name);
  if (!value) return std::nullopt;
  return parseHttpDate(*value);
}

bool isGetOrHead(const http::Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// Leaves out 0x22, the quote that ends a tag. The parameter is unsigned because a plain char may
// be negative for bytes from 0x80 up.
bool isEtagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

// Skips one entity-tag (RFC 7232 section 2.3) at the start of `s`; false when
// there is none.
bool skipEntityTag(std::string_view& s) {
  // A weak tag is skipped like a strong one. The prefix is gone from `s` even when the result is
  // false, so the caller must stop then.
  if (s.starts_with("W/")) s.remove_prefix(2);
  if (s.empty() || s.front() != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (!isEtagChar(c)) return false;
  }
  return false;
}

// Whether a list of If-Match / If-None-Match holds "*" before its end or
// before an element that is not an entity tag. Since no resource here has a
// tag, "*" is the only element that can match.
bool listHasStar(std::string_view s) {
  // Each turn either returns or shortens `s`, so the loop ends. In '"a", W/"b", *' both tags and
  // both commas are skipped and the star is found; in 'abc, *' the scan stops at "abc" with false.
  while (true) {
    s = trimOws(s);
    if (s.empty()) return false;
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s.front() == '*') return true;
    if (!skipEntityTag(s)) return false;
  }
}

}  // namespace

ModTime modTimeOf(const struct timespec& mtime) {
  // A time of exactly zero, by either the Unix epoch or year 1, counts as unknown, which switches
  // the date conditions off.
  if (mtime.tv_nsec == 0 && (mtime.tv_sec == 0 || mtime.tv_sec == kZeroTimeSeconds)) return std::nullopt;
  // HTTP dates have whole seconds. Dropping the fraction lets a file match the date made from its
  // own time.
  return static_cast<std::int64_t>(mtime.tv_sec);
}

// The formats have different shapes, so at most one accepts a given text; currentYear matters only
// to the two-digit year of the second.
std::optional<std::int64_t> parseHttpDate(std::string_view text, int currentYear) {
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text, currentYear)) return t;
  return parseAsctime(text);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  return parseHttpDate(text, currentUtcYear());
}

Precondition evaluatePreconditions(const http::Request& request, ModTime modified) {
  // RFC 7232 section 6, steps 1 to 4.
  if (auto ifMatch = field(request, "If-Match")) {
    // A present If-Match keeps If-Unmodified-Since from being looked at, and a list of tags alone
    // fails.
    if (!listHasStar(*ifMatch)) return Precondition::failed;
  } else if (auto since = dateField(request, "If-Unmodified-Since", modified)) {
    if (*modified > *since) return Precondition::failed;
  }

  if (auto ifNoneMatch = field(request, "If-None-Match")) {
    if (listHasStar(*ifNoneMatch)) {
      return isGetOrHead(request) ? Precondition::notModified : Precondition::failed;
    }
    // If-None-Match without a star proceeds at once, so If-Modified-Since is ignored even when its
    // date would match.
    return Precondition::proceed;
  }
  return listingNotModified(request, modified) ? Precondition::notModified : Precondition::proceed;
}

bool listingNotModified(const http::Request& request, ModTime modified) {
  if (!isGetOrHead(request)) return false;
  auto since = dateField(request, "If-Modified-Since", modified);
  // The same second counts as not modified.
  return since && *modified <= *since;
}

bool rangeHonoured(const http::Request& request, ModTime modified) {
  // For other methods If-Range is not looked at, so the answer is true.
  if (!isGetOrHead(request)) return true;
  auto ifRange = field(request, "If-Range");
  if (!ifRange) return true;
  // An entity tag never matches, since none is produced; only an exact date keeps the range.
  if (!modified) return false;
  auto date = parseHttpDate(*ifRange);
  // Equality, not order: a date later than the modification time also drops the range.
  return date && *date == *modified;
}

}  // namespace web
