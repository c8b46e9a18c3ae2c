// Opening the listening socket for a listen address ":port" or "host:port".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace http {

// A listening TCP socket with TCP_NODELAY, which the connections it accepts
// inherit. With an empty host it is one IPv6 socket that also
// accepts IPv4 (IPV6_V6ONLY off), or an IPv4 one where the host has no IPv6.
// The port may be a number, a service name the host resolves, or "0"/"" for a
// port the system chooses. Errors read "listen tcp :8080: bind: address already in use".
[[nodiscard]] std::expected<int, std::string> openListener(std::string_view address);


}  // namespace http
