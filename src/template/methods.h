// Methods that templates call on values: {{.ModTime.Format "2006-01-02"}},
// {{.ModTime.UTC.Year}}, and whatever an Object offers through call().
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "template/value.h"

namespace tmpl::detail {

// Calls the method `name` of `receiver` with `args`: nullopt when the value
// has no such method; else its result, or what is wrong with the arguments
// ("wrong number of args for Format: want 1 got 0").
[[nodiscard]] std::optional<std::expected<Value, std::string>> callMethod(const Value& receiver, std::string_view name,
                                                                          std::span<const Value> args);

}  // namespace tmpl::detail
