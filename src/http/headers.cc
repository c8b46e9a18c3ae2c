/*
 * Keeps header fields in a vector whose first count_ slots are live, so that lookups, copies and
 * removals walk only those and add() refills the strings of the slots behind them.
 */
#include "http/headers.h"

#include <algorithm>

namespace http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

// Copies the live slots alone; the spare storage of the other set stays behind.
Headers::Headers(const Headers& other)
    : slots_(other.slots_.begin(), other.slots_.begin() + static_cast<std::ptrdiff_t>(other.count_)),
      count_(other.count_) {}

Headers& Headers::operator=(const Headers& other) {
  // Without this check clear() would drop the very fields about to be copied.
  if (this == &other) return *this;
  clear();
  for (const auto& [name, value] : other.fields()) add(name, value);
  return *this;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields()) {
    if (equalsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Headers::value(std::string_view name) const { return get(name).value_or(""); }

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (count_ == slots_.size()) {
    slots_.emplace_back(std::string(name), std::string(value));
  } else {
    slots_[count_].first.assign(name);
    slots_[count_].second.assign(value);
  }
  ++count_;
}

void Headers::remove(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (equalsIgnoreCase(slots_[i].first, name)) continue;
    // Swapping keeps the order of the fields that stay: removing X from A, X, B gives A, B, X with
    // count_ 2, and the next add() writes into X's strings.
    if (kept != i) std::swap(slots_[kept], slots_[i]);  // the removed slot's storage moves behind
    ++kept;
  }
  count_ = kept;
}

}  // namespace http
