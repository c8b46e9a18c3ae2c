// The text formatting behind print, println, printf and formatValue.
//
// The verbs are the usual ones of the double-brace language's printf:
//   %v  the default form (formatValue); %+v names the fields of a record
//   %s %q       texts (and %q quotes an integer as a character)
//   %d %b %o %O %x %X %c %U   integers
//   %e %E %f %F %g %G %x %X %b   floats
//   %t  booleans    %T  the kind of the value    %%  a percent sign
// with flags "-+# 0", a width and a precision (either may be "*"), and
// argument indexes ("%[2]d"). Lists, maps and records apply the verb to each
// element. A verb that does not fit its value, a missing or an extra operand
// is written into the text ("%!d(string=x)", "%!d(MISSING)",
// "%!(EXTRA int=1)"), never reported as an error.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "template/value.h"

namespace tmpl::detail {

// Appends the default form of `value` (what %v writes).
void appendValue(std::string& out, const Value& value);

// The operands in their default form; a space between two operands when
// neither is a text.
[[nodiscard]] std::string formatPrint(std::span<const Value> args);

// The operands in their default form, always separated by spaces, and a line feed.
[[nodiscard]] std::string formatPrintln(std::span<const Value> args);

// `format` with its verbs replaced by the operands.
[[nodiscard]] std::string formatPrintf(std::string_view format, std::span<const Value> args);

// The kind of a value in messages: "nil", "bool", "int", "float64", "string",
// "list", "map" or "record".
[[nodiscard]] std::string_view typeName(const Value& value);

// Quotes `text` as a double-quoted literal with backslash escapes; with
// `asciiOnly` every rune above U+007E is escaped.
[[nodiscard]] std::string quoteString(std::string_view text, bool asciiOnly = false);

}  // namespace tmpl::detail
