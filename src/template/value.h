// Values a template reads: nil, booleans, integers, floats, texts, points in
// time (time.h), and shared objects (lists, maps, records) that the caller
// adapts from its own data without copying it.
//
// A text is either owned by the value (std::string) or shared: a
// shared_ptr<const std::string> that may alias a string inside the caller's
// data and keep that data alive, so a record can hand out a field without
// copying it:
//
//   return Value(std::shared_ptr<const std::string>(owner, &info->FileName));
//
// An object may also lend a text it owns outright (Value::borrowed): a plain
// view, copied and dropped with no reference counting. It is only for the
// Object implementations handed to execute(), and only for text that the data
// passed to execute() keeps alive and unchanged until execute returns (a
// field of a record that the root value owns, directly or through its
// objects); the engine lends the text literals of a template the same way.
// The engine keeps no value beyond an execution; whatever does must first
// make the text its own (Value::owned).
//
// All forms are the same text to the engine; read any of them through asText().
//
//   struct Page : tmpl::Object { ... };   // kind() == Kind::record
//   page->execute(out, tmpl::Value(std::make_shared<const Page>(...)));
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "template/time.h"

namespace tmpl {

class Object;

// A text lent by its owner for one execution; made only by Value::borrowed.
class BorrowedText {
 public:
  [[nodiscard]] std::string_view text() const { return text_; }

 private:
  friend struct Value;
  explicit BorrowedText(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// A complex number, from a literal such as 1i or 1+2i.
struct Complex {
  double real = 0;
  double imag = 0;
  bool operator==(const Complex&) const = default;
};

struct Value {
  using SharedText = std::shared_ptr<const std::string>;
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, SharedText,
                               BorrowedText, std::shared_ptr<const Object>, Time, Complex>;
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
  // A shared text; a null pointer is the empty text.
  Value(SharedText s) {
    if (s) {
      data = std::move(s);
    } else {
      data = std::string();
    }
  }
  Value(std::shared_ptr<const Object> o) : data(std::move(o)) {}
  Value(Time t) : data(t) {}
  Value(Complex c) : data(c) {}

  // A text lent for the current execution only: `text` must stay alive and
  // unchanged until execute() returns, owned by the data given to it (or by
  // the template's tree). For Object implementations and the engine only.
  [[nodiscard]] static Value borrowed(std::string_view text) {
    Value value;
    value.data = BorrowedText(text);
    return value;
  }

  // This value with any lent text copied into its own storage, for keeping
  // beyond the execution it came from.
  [[nodiscard]] Value owned() const {
    if (const auto* b = std::get_if<BorrowedText>(&data)) return Value(std::string(b->text()));
    return *this;
  }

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

  // Maps: what a key that is not there reads as through index (nil unless
  // the map says otherwise, as a map of lists does with an empty list).
  [[nodiscard]] virtual Value missingValue() const { return {}; }

  // A method that templates may call on this object ({{.Obj.Name arg}}),
  // looked up when no field or key has the name: nullopt when there is no
  // such method; else its result, or the complaint about its arguments.
  [[nodiscard]] virtual std::optional<std::expected<Value, std::string>> call(std::string_view method,
                                                                             std::span<const Value> args) const {
    (void)method;
    (void)args;
    return std::nullopt;
  }
};

// The text of a value that is a text, in either form; nullopt for any other kind.
[[nodiscard]] inline std::optional<std::string_view> asText(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value.data)) return std::string_view(*s);
  if (const auto* s = std::get_if<Value::SharedText>(&value.data)) {
    return *s ? std::string_view(**s) : std::string_view();
  }
  if (const auto* s = std::get_if<BorrowedText>(&value.data)) return s->text();
  return std::nullopt;
}

// Ready-made objects over plain vectors, for tests and small data.
[[nodiscard]] std::shared_ptr<const Object> makeList(std::vector<Value> items);
[[nodiscard]] std::shared_ptr<const Object> makeMap(std::vector<std::pair<std::string, Value>> entries);
[[nodiscard]] std::shared_ptr<const Object> makeRecord(std::vector<std::pair<std::string, Value>> fields);

// The text of a value as the print function writes it: nil "<nil>", booleans
// "true"/"false", integers in decimal, lists "[a b]", maps "map[k:v]",
// records "{a b}", times as Time::text() does.
[[nodiscard]] std::string formatValue(const Value& value);

// Truth: false, 0, 0.0, "", nil and empty lists or maps are false; records
// and times are true.
[[nodiscard]] bool isTrue(const Value& value);

}  // namespace tmpl
