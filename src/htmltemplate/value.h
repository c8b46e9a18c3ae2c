// Values a template reads: nil, booleans, integers, floats, texts, and shared
// objects (lists, maps, records) that the caller adapts from its own data
// without copying it.
//
//   struct Page : htmltemplate::Object { ... };   // kind() == Kind::record
//   tmpl->execute(out, htmltemplate::Value(std::make_shared<const Page>(...)));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace htmltemplate {

class Object;

struct Value {
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string,
                               std::shared_ptr<const Object>>;
  Storage data = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(int i) : data(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : data(i) {}
  Value(double d) : data(d) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(std::shared_ptr<const Object> o) : data(std::move(o)) {}

  [[nodiscard]] bool isNil() const { return std::holds_alternative<std::nullptr_t>(data); }
  [[nodiscard]] const Object* object() const {
    auto p = std::get_if<std::shared_ptr<const Object>>(&data);
    return p ? p->get() : nullptr;
  }
};

// A list, a map (text keys) or a record (named fields). Implementations must
// be immutable while a template executes and safe to read from any thread.
class Object {
 public:
  enum class Kind { list, map, record };
  virtual ~Object() = default;

  [[nodiscard]] virtual Kind kind() const = 0;

  // Lists and maps: the number of elements. Records: 0.
  [[nodiscard]] virtual std::size_t size() const = 0;

  // Lists: the element at `index` (< size()).
  [[nodiscard]] virtual Value at(std::size_t index) const { (void)index; return {}; }

  // Maps: every key, in ascending byte order. Records: the field names in
  // their declared order, used only to print the record ("{a b}"); a record
  // that lists none prints as "{}".
  [[nodiscard]] virtual std::vector<std::string> keys() const { return {}; }

  // Maps: the value of `key`. Records: the field `key`. nullopt when absent
  // (a missing map key reads as nil; a missing field is an execution error).
  [[nodiscard]] virtual std::optional<Value> get(std::string_view key) const { (void)key; return std::nullopt; }
};

// Ready-made objects over plain vectors, for tests and small data.
[[nodiscard]] std::shared_ptr<const Object> makeList(std::vector<Value> items);
[[nodiscard]] std::shared_ptr<const Object> makeMap(std::vector<std::pair<std::string, Value>> entries);
[[nodiscard]] std::shared_ptr<const Object> makeRecord(std::vector<std::pair<std::string, Value>> fields);

// The text of a value as the print function writes it: nil "<nil>", booleans
// "true"/"false", integers in decimal, lists "[a b]", maps "map[k:v]",
// records "{a b}".
[[nodiscard]] std::string formatValue(const Value& value);

// Truth: false, 0, 0.0, "", nil and empty lists or maps are false; records are true.
[[nodiscard]] bool isTrue(const Value& value);

}  // namespace htmltemplate
