// HTTP dates in the IMF-fixdate form of RFC 7231 section 7.1.1.1.
#pragma once

#include <ctime>
#include <string>

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since the Unix epoch.
[[nodiscard]] std::string formatHttpDate(std::time_t seconds);

}  // namespace http
