// The conditional-request date parser: no crash, and a date it reads formats
// back as an IMF-fixdate that reads to the same second.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/date.h"
#include "web/preconditions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto seconds = web::parseHttpDate(text, 2025);
  if (!seconds) return 0;
  const std::string formatted = http::formatHttpDate(static_cast<std::time_t>(*seconds));
  auto again = web::parseHttpDate(formatted, 2025);
  if (!again || *again != *seconds) std::abort();
  return 0;
}
