// parseRange over arbitrary values and sizes: no crash, and every range it
// gives lies inside the file with at least one byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "web/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::int64_t)) return 0;
  std::int64_t fileSize;
  std::memcpy(&fileSize, data, sizeof fileSize);
  if (fileSize < 0) fileSize = -(fileSize + 1);
  // Small sizes are where the edge cases are; keep them frequent.
  if ((fileSize & 1) == 0) fileSize = (fileSize >> 1) % 2048;
  const std::string_view value(reinterpret_cast<const char*>(data) + sizeof fileSize, size - sizeof fileSize);

  auto ranges = web::parseRange(value, fileSize);
  if (!ranges) return 0;
  for (const web::ByteRange& r : *ranges) {
    if (r.length < 1 || r.start < 0 || r.start >= fileSize || r.length > fileSize - r.start) std::abort();
  }
  if (!ranges->empty() && !value.starts_with("bytes=")) std::abort();
  (void)web::totalLength(*ranges);
  return 0;
}
