// The escaping and filtering functions behind the escaper, one per kind of
// output context. Each is pure: the text of a value in, the bytes to write out.
// Invalid UTF-8 never reaches the output raw: it is written as U+FFFD (or, in
// URLs, percent-encoded byte by byte).
#pragma once

#include <string>
#include <string_view>

#include "htmltemplate/value.h"

namespace htmltemplate::detail {

// What a filter writes in place of a value that it refuses.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

// Element text, RCDATA and quoted attribute values: & < > " ' as references,
// NUL as U+FFFD.
[[nodiscard]] std::string escapeHtml(std::string_view text);

// An unquoted attribute value: escapeHtml, and also white space, "=" and "`"
// as numeric references, so that the value cannot end the attribute.
[[nodiscard]] std::string escapeHtmlUnquoted(std::string_view text);

// The same two, appended to `out`.
void appendEscapedHtml(std::string& out, std::string_view text);
void appendEscapedHtmlUnquoted(std::string& out, std::string_view text);

// Whether escapeHtml (or, with `unquoted`, escapeHtmlUnquoted) gives `text`
// back unchanged because it holds only bytes those copy as they are (ASCII
// only: other text may still come back unchanged).
[[nodiscard]] bool isPlainHtml(std::string_view text, bool unquoted = false);

// Whether normalizeUrl gives `text` back unchanged and escapeHtml then does
// too: it holds only ASCII characters that may stand in a URL as they are,
// other than "%", "&" and "'".
[[nodiscard]] bool isPlainUrlInQuotedAttr(std::string_view text);

// A value that lands where an attribute name is read: a name of
// [A-Za-z0-9_-] that is not an event handler, style or URL attribute, in
// lower case (as the browser reads it); else, and for an empty name,
// kFilterFailsafe.
[[nodiscard]] std::string filterAttrName(std::string_view text);

// Whether a URL that begins with `text` has an acceptable scheme: http, https,
// mailto (any case) or none at all (a relative reference).
[[nodiscard]] bool hasSafeUrlScheme(std::string_view text);

// A URL part: characters that may stand in a URL (unreserved, reserved and
// "%" before two hex digits) are kept, every other byte is percent-encoded.
// With `srcset`, commas are encoded too, since they separate the candidates.
[[nodiscard]] std::string normalizeUrl(std::string_view text, bool srcset = false);
void appendNormalizedUrl(std::string& out, std::string_view text, bool srcset = false);

// A query or fragment part: every byte but the unreserved characters is
// percent-encoded.
[[nodiscard]] std::string escapeUrlQuery(std::string_view text);

// A value in script code: a JavaScript literal with a space on each side.
// Texts become quoted strings, numbers numbers, booleans true/false, nil null,
// lists arrays, and maps and records objects of the same literals.
[[nodiscard]] std::string jsValue(const Value& value);

// The content of a JavaScript string or template literal (no quotes added):
// quotes, backslash, "<", ">", "&", "$", "{", "/" and line terminators and
// other controls as escapes.
[[nodiscard]] std::string escapeJsString(std::string_view text);

// The content of a JavaScript regular expression literal: escapeJsString with
// the regular expression's special characters escaped too; "(?:)" for "".
[[nodiscard]] std::string escapeJsRegexp(std::string_view text);

// A value in style code: kept when it is a harmless token (letters, digits,
// "-", "#", ".", "%", "_", spaces and commas), else kFilterFailsafe.
[[nodiscard]] std::string filterCss(std::string_view text);

// The content of a CSS string or url(...): quotes, backslash, "<", ">", "&",
// parentheses, "/", ";", braces and controls as hex escapes ("\22 ").
[[nodiscard]] std::string escapeCss(std::string_view text);

}  // namespace htmltemplate::detail
