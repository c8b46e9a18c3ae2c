#include "http/date.h"

#include <cstdio>

namespace http {

std::string_view formatHttpDate(std::time_t seconds, HttpDateBuffer& out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  int n = std::snprintf(out.data(), out.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return {out.data(), n > 0 ? static_cast<std::size_t>(n) : 0};
}

std::string formatHttpDate(std::time_t seconds) {
  HttpDateBuffer buffer;
  return std::string(formatHttpDate(seconds, buffer));
}

}  // namespace http
