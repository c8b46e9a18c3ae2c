// Header fields of a request or a response.
//
// Names compare without regard to case; fields keep the order in which they
// were added, and a response sends names exactly as they were set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or nullopt when the field is absent.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  // The first value of `name`, or "" when the field is absent.
  [[nodiscard]] std::string_view value(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;

  // Replaces every field called `name` by one field with `value`.
  void set(std::string_view name, std::string_view value);
  // Adds a field, keeping earlier ones of the same name.
  void add(std::string_view name, std::string_view value);
  // Removes every field called `name`.
  void remove(std::string_view name);

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names compare.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace http
