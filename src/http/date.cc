#include "http/date.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static_assert(sizeof(std::time_t) == 8, "the four-digit years need a 64-bit time_t");

// 0000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC: the times whose year has
// exactly four digits, which the arithmetic below writes.
constexpr std::int64_t kFirstFourDigitYear = -62167219200;
constexpr std::int64_t kLastFourDigitYear = 253402300799;

// Through the C library, for any time: the reference form.
std::string_view formatByLibrary(std::time_t seconds, HttpDateBuffer& out) {
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  int n = std::snprintf(out.data(), out.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return {out.data(), n > 0 ? static_cast<std::size_t>(n) : 0};
}

char* put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

char* put(char* p, std::string_view text) {
  for (char c : text) *p++ = c;
  return p;
}

}  // namespace

// Every file answer carries one, so the common years are written by
// arithmetic (the proleptic Gregorian calendar, as gmtime_r reckons it)
// rather than through gmtime_r and snprintf, which cost several times more.
std::string_view formatHttpDate(std::time_t seconds, HttpDateBuffer& out) {
  const std::int64_t t = seconds;
  if (t < kFirstFourDigitYear || t > kLastFourDigitYear) return formatByLibrary(seconds, out);
  std::int64_t days = t / 86400;
  std::int64_t secondOfDay = t % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Days to a civil date (H. Hinnant's algorithm), eras of 400 years from 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  // 1970-01-01 was a Thursday.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);
  const int second = static_cast<int>(secondOfDay);

  char* p = out.data();
  p = put(p, kDays[weekday]);
  p = put(p, ", ");
  p = put2(p, day);
  *p++ = ' ';
  p = put(p, kMonths[month - 1]);
  *p++ = ' ';
  p = put2(p, year / 100);
  p = put2(p, year % 100);
  *p++ = ' ';
  p = put2(p, second / 3600);
  *p++ = ':';
  p = put2(p, second / 60 % 60);
  *p++ = ':';
  p = put2(p, second % 60);
  p = put(p, " GMT");
  return {out.data(), static_cast<std::size_t>(p - out.data())};
}

std::string formatHttpDate(std::time_t seconds) {
  HttpDateBuffer buffer;
  return std::string(formatHttpDate(seconds, buffer));
}

}  // namespace http
