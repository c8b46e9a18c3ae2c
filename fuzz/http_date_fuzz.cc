// The conditional-request date parser: no crash, and a date it reads formats
// back as an IMF-fixdate that reads to the same second. The formatter, for
// any 64-bit time, writes what gmtime_r and snprintf write.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "http/date.h"
#include "web/preconditions.h"

namespace {

std::string libraryDate(std::time_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void checkFormat(std::time_t seconds) {
  if (http::formatHttpDate(seconds) != libraryDate(seconds)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 8) {
    std::int64_t raw = 0;
    std::memcpy(&raw, data, 8);
    checkFormat(static_cast<std::time_t>(raw));
    // Mostly within the years people use, where the arithmetic form runs.
    checkFormat(static_cast<std::time_t>(raw % 253402300800));
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto seconds = web::parseHttpDate(text, 2025);
  if (!seconds) return 0;
  const std::string formatted = http::formatHttpDate(static_cast<std::time_t>(*seconds));
  auto again = web::parseHttpDate(formatted, 2025);
  if (!again || *again != *seconds) std::abort();
  return 0;
}
