// Lexical path operations on "/"-separated paths; the file system is never consulted.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Shortest equivalent path: runs of "/" become one, "." elements go, each ".."
// removes the element before it (a ".." at the root is dropped), no trailing
// "/"; an empty result is ".". "a//b/./../c/" -> "a/c", "/../x" -> "/x".
[[nodiscard]] std::string cleanPath(std::string_view path);
// The same into `out`, replacing what it held but keeping its storage; `path`
// must not be a view of `out`.
void cleanPath(std::string_view path, std::string& out);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty. joinPath("templates/", "index.html") -> "templates/index.html".
[[nodiscard]] std::string joinPath(std::string_view a, std::string_view b);
// The same into `out`, replacing what it held but keeping its storage; neither
// element may be a view of `out`.
void joinPath(std::string_view a, std::string_view b, std::string& out);

}  // namespace base
