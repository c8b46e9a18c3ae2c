// Escaping helpers shared by the router's redirects and the directory listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Percent-encodes a URL path: letters, digits and - . _ ~ $ & + , / : ; = @
// stay; every other byte becomes "%XX" with upper-case hex digits.
[[nodiscard]] std::string escapePath(std::string_view path);
// The same, appended to `out`, which keeps its storage from one use to the next.
void appendEscapedPath(std::string& out, std::string_view path);

// Whether escapePath leaves `path` as it is (no byte needs "%XX"): a check
// with no copy, for callers that can then use the path itself.
[[nodiscard]] bool isPlainPath(std::string_view path);

// Percent-encodes every byte of 128 or more, as a Location value must carry
// only ASCII; everything else stays.
[[nodiscard]] std::string escapeNonAscii(std::string_view text);

// Resolves "%XX" escapes; nullopt for a malformed escape.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);
// The same into `out`, replacing what it held but keeping its storage; false
// (and `out` unspecified) for a malformed escape.
[[nodiscard]] bool percentDecode(std::string_view text, std::string& out);

// Escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;.
[[nodiscard]] std::string htmlEscape(std::string_view text);

}  // namespace http
