// Content-type sniffing by the WHATWG MIME Sniffing signatures.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

inline constexpr std::size_t kSniffLength = 512;

// The media type for the first bytes of a body; only the first kSniffLength
// bytes are looked at. Never empty.
[[nodiscard]] std::string_view sniffContentType(std::string_view data);

}  // namespace http
