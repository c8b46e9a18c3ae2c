// The scheme and authority of absolute URLs in documents, from the request.
//
//   auto base = web::requestBaseURL(request);   // "https://mirror.example:8443"
//   if (!base) { http::writeTextError(w, "invalid Host header", 400); return; }
//
// The Host field is echoed into documents and redirects, so only a plain host
// name, IPv4 address or bracketed IPv6 address with an optional port is taken;
// anything else (several Host fields, user info, paths, spaces, quotes) is
// refused. The scheme is https when the request carries
// "X-Forwarded-Proto: https" (set by a TLS front in front of the service),
// http otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace web {

// A Host value: host name (dot-separated labels of letters, digits and "-",
// not starting or ending with "-", at most 63 bytes each and 253 in all, a
// final dot allowed), IPv4 dotted quad, or "[" IPv6 "]"; then optionally ":"
// and a port from 1 to 65535.
[[nodiscard]] bool isValidHost(std::string_view host);

// "http://" or "https://" followed by the request's Host; nullopt when the
// request has no Host, several, or one that isValidHost refuses.
[[nodiscard]] std::optional<std::string> requestBaseURL(const http::Request& request);

}  // namespace web
