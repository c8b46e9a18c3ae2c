/*
 * Provides list, map and record objects over plain vectors, and the printing and truth test of any
 * value. The make functions move the caller's vector into an object and hand it out as a shared
 * pointer to const; none of the classes changes its contents after construction, so several values
 * can share one object. formatValue leaves the writing to detail::appendValue, while isTrue
 * decides by the alternative the value holds and asks an object for its kind and size.
 */
#include "template/value.h"

#include <algorithm>

#include "template/printf.h"

namespace tmpl {
namespace {

class ListObject final : public Object {
 public:
  explicit ListObject(std::vector<Value> items) : items_(std::move(items)) {}
  Kind kind() const override { return Kind::list; }
  std::size_t size() const override { return items_.size(); }
  // An index past the end reads as nil.
  Value at(std::size_t index) const override { return index < items_.size() ? items_[index] : Value(); }

 private:
  std::vector<Value> items_;
};

// Entries sorted by key; a repeated key keeps its last value.
class MapObject final : public Object {
 public:
  explicit MapObject(std::vector<std::pair<std::string, Value>> entries) {
    // The sort must be stable: equal keys keep the order they were given in, which lets the loop
    // below find the last one. Entries b=1, a=2, b=3 end up as a=2, b=3.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : entries) {
      if (!entries_.empty() && entries_.back().first == entry.first) {
        entries_.back().second = std::move(entry.second);
      } else {
        entries_.push_back(std::move(entry));
      }
    }
  }
  Kind kind() const override { return Kind::map; }
  std::size_t size() const override { return entries_.size(); }
  // Ascending byte order, as Object::keys asks of maps, comes from the constructor's sort.
  std::vector<std::string> keys() const override {
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const auto& entry : entries_) keys.push_back(entry.first);
    return keys;
  }
  std::optional<Value> get(std::string_view key) const override {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const auto& entry, std::string_view k) { return entry.first < k; });
    // The search stops at the first key not less than `key`, which may be another one: with keys
    // "a" and "c", looking for "b" lands on "c".
    if (it == entries_.end() || it->first != key) return std::nullopt;
    return it->second;
  }

 private:
  // Keys are strictly ascending once the constructor is done; the binary search in get() depends
  // on it.
  std::vector<std::pair<std::string, Value>> entries_;
};

// Keeps the fields in the order given, for printing, and so searches them one by one. If a name is
// repeated, get() returns the first, whereas a map keeps the last.
class RecordObject final : public Object {
 public:
  explicit RecordObject(std::vector<std::pair<std::string, Value>> fields) : fields_(std::move(fields)) {}
  Kind kind() const override { return Kind::record; }
  // Zero by the rule for records, even when there are fields, so it says nothing about being
  // empty.
  std::size_t size() const override { return 0; }
  std::vector<std::string> keys() const override {
    std::vector<std::string> names;
    names.reserve(fields_.size());
    for (const auto& field : fields_) names.push_back(field.first);
    return names;
  }
  std::optional<Value> get(std::string_view key) const override {
    for (const auto& field : fields_) {
      if (field.first == key) return field.second;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, Value>> fields_;
};

}  // namespace

std::shared_ptr<const Object> makeList(std::vector<Value> items) {
  return std::make_shared<const ListObject>(std::move(items));
}

std::shared_ptr<const Object> makeMap(std::vector<std::pair<std::string, Value>> entries) {
  return std::make_shared<const MapObject>(std::move(entries));
}

std::shared_ptr<const Object> makeRecord(std::vector<std::pair<std::string, Value>> fields) {
  return std::make_shared<const RecordObject>(std::move(fields));
}

std::string formatValue(const Value& value) {
  std::string out;
  detail::appendValue(out, value);
  return out;
}

bool isTrue(const Value& value) {
  // Has one overload for each alternative of Value::Storage; a new alternative needs its own here.
  struct Truth {
    bool operator()(std::nullptr_t) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(std::int64_t i) const { return i != 0; }
    // NaN compares unequal to 0 and so counts as true, while -0.0 is false.
    bool operator()(double d) const { return d != 0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    // The Value constructor turns a null pointer into an empty string, but `data` is public and
    // can be set directly, so null is checked and is false.
    bool operator()(const Value::SharedText& s) const { return s && !s->empty(); }
    bool operator()(const BorrowedText& s) const { return !s.text().empty(); }
    bool operator()(const std::shared_ptr<const Object>& o) const {
      if (!o) return false;
      // The kind is tested first because a record reports size 0 and would otherwise be false.
      return o->kind() == Object::Kind::record || o->size() > 0;
    }
    bool operator()(const Time&) const { return true; }
    bool operator()(const Complex& c) const { return c.real != 0 || c.imag != 0; }
  };
  return std::visit(Truth{}, value.data);
}

}  // namespace tmpl
