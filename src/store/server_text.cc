/*
 * Walks the text one UTF-8 sequence at a time and stops at the first NUL byte or malformed
 * sequence. An empty text passes.
 */
#include "store/server_text.h"

namespace store {

std::expected<void, Error> checkServerText(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    if (lead == 0) return std::unexpected(Error{"the path holds a NUL byte"});
    // The lead byte fixes the sequence length. 0 marks bytes that cannot begin one: stray
    // continuation bytes, C0 and C1, and anything above F4.
    const std::size_t length = lead < 0x80                   ? 1
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    // A sequence cut off by the end of the text fails here, before its missing bytes would be
    // read.
    bool valid = length != 0 && i + length <= size;
    for (std::size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid && length >= 3) {
      const unsigned char second = bytes[i + 1];
      if (lead == 0xE0 && second < 0xA0) valid = false;  // overlong
      if (lead == 0xED && second > 0x9F) valid = false;  // surrogate
      if (lead == 0xF0 && second < 0x90) valid = false;  // overlong
      if (lead == 0xF4 && second > 0x8F) valid = false;  // past U+10FFFF
    }
    if (!valid) return std::unexpected(Error{"the path is not valid UTF-8 text"});
    i += length;
  }
  return {};
}

}  // namespace store
