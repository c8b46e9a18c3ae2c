// RequestLineCheck: the shape of a request line (RFC 7230 section 3.1.1),
// judged as its bytes arrive.
//
//   RequestLineCheck check;
//   switch (check.advance(received)) {   // the request's bytes so far
//     case RequestLineCheck::Verdict::kMalformed: refuse with 400
//     case RequestLineCheck::Verdict::kIncomplete: read more
//     case RequestLineCheck::Verdict::kWellFormed: hand the head to the parser
//   }
//
// The line must be method SP request-target SP HTTP-version CRLF, the method a
// token, the target one or more visible bytes (or bytes of 128 and up), the
// version "HTTP/" digit "." digit. The HTTP/1 parser waits for more bytes on a
// line that ends too soon after its target (it wants eight bytes of version),
// and on such a line nothing more may ever come: this check decides on the
// line itself, whatever follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

class RequestLineCheck {
 public:
  enum class Verdict { kIncomplete, kWellFormed, kMalformed };

  // `received` is the request from its first byte; each call passes the bytes
  // of the last call and possibly more. Only the bytes not seen before are
  // looked at, and a verdict other than kIncomplete is final.
  [[nodiscard]] Verdict advance(std::string_view received);

 private:
  enum class Part : std::uint8_t { kMethod, kTarget, kVersion, kLineFeed, kDone, kBad };

  Part part_ = Part::kMethod;
  std::size_t seen_ = 0;        // bytes of `received` looked at
  std::size_t partLength_ = 0;  // bytes of the current part so far
};

// The verdict on `received` seen in one piece.
[[nodiscard]] RequestLineCheck::Verdict checkRequestLine(std::string_view received);

}  // namespace http
