// Header fields of a request or a response.
//
// Names compare without regard to case; fields keep the order in which they
// were added, and a response sends names exactly as they were set.
//
// The storage of fields that are removed or cleared is kept for the next ones,
// so a set of headers that is reused for request after request (clear(), then
// the new fields) stops allocating once its fields have been as long before.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&&) noexcept = default;
  Headers& operator=(Headers&&) noexcept = default;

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
  // Removes every field.
  void clear() { count_ = 0; }

  [[nodiscard]] std::span<const Field> fields() const { return {slots_.data(), count_}; }
  [[nodiscard]] bool empty() const { return count_ == 0; }

 private:
  // The first count_ are the fields; the rest is storage kept for reuse.
  std::vector<Field> slots_;
  std::size_t count_ = 0;
};

// ASCII case-insensitive equality, as header names compare.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace http
