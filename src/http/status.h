// Reason phrases of status codes (RFC 7231 section 6 and its successors).
#pragma once

#include <string_view>

namespace http {

// "Not Found" for 404; "" for a code without a registered phrase.
[[nodiscard]] std::string_view reasonPhrase(int status);

// Whether a response with `status` may carry a body (RFC 7230 section 3.3.3:
// not 1xx, 204 or 304).
[[nodiscard]] constexpr bool statusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace http
