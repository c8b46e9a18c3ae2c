// The built-in functions of the template language. The language has no way to
// add others: a name that is not one of these is a parse error.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "template/value.h"

namespace tmpl::detail {

enum class Builtin {
  And, Or, Not, Len, Index, Slice, Print, Printf, Println,
  Eq, Ne, Lt, Le, Gt, Ge, Html, Js, Urlquery, Call,
};

[[nodiscard]] std::optional<Builtin> findBuiltin(std::string_view name);
[[nodiscard]] std::string_view builtinName(Builtin builtin);

// The complaint about calling `builtin` with `count` operands, if it takes
// another number ("wrong number of args for len: want 1 got 2").
[[nodiscard]] std::optional<std::string> checkArity(Builtin builtin, std::size_t count);
// Whether `builtin` takes `count` operands: checkArity has nothing to say.
[[nodiscard]] bool takesArgs(Builtin builtin, std::size_t count);

// Calls a built-in with its evaluated arguments. `and` and `or` are evaluated
// lazily by the executor and only reach here with all their arguments.
// The error is the message without the "error calling" prefix.
[[nodiscard]] std::expected<Value, std::string> callBuiltin(Builtin builtin, std::span<const Value> args);

// The escaping functions, also used on their own.
[[nodiscard]] std::string htmlEscape(std::string_view text);
[[nodiscard]] std::string jsEscape(std::string_view text);
[[nodiscard]] std::string queryEscape(std::string_view text);

}  // namespace tmpl::detail
