// The request target of a request line (RFC 7230 section 5.3) split into the
// decoded path and the raw query that a Request carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct RequestTarget {
  std::string path;      // percent-decoded
  std::string rawQuery;  // after the first "?", undecoded
};

// Origin form "/a%20b?x=1" gives path "/a b" and query "x=1"; absolute form
// "http://host/p?q" gives the path and query of the URL; "*" and the authority
// form of CONNECT ("host:443") give an empty path. nullopt for a target that is
// none of these or whose path holds a malformed escape.
[[nodiscard]] std::optional<RequestTarget> parseRequestTarget(std::string_view method,
                                                              std::string_view target);

// The same into `path` and `rawQuery`, replacing what they held but keeping
// their storage, as a connection does for request after request; false (and
// both unspecified) where the form above gives nullopt.
[[nodiscard]] bool parseRequestTarget(std::string_view method, std::string_view target, std::string& path,
                                      std::string& rawQuery);

}  // namespace http
