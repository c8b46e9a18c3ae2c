// HTTP dates in the IMF-fixdate form of RFC 7231 section 7.1.1.1.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace http {

// Room for any date formatHttpDate writes (a year of more than four digits included).
inline constexpr std::size_t kHttpDateCapacity = 64;
using HttpDateBuffer = std::array<char, kHttpDateCapacity>;

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since the Unix epoch.
[[nodiscard]] std::string formatHttpDate(std::time_t seconds);

// The same text written into `out`, for answers that set it as a header value
// without a copy on the heap; the view is into `out`.
[[nodiscard]] std::string_view formatHttpDate(std::time_t seconds, HttpDateBuffer& out);

}  // namespace http
