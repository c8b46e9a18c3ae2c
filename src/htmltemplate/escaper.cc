#include "htmltemplate/escaper.h"

#include <string>

namespace htmltemplate {

namespace {

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

struct Escaper::State {};

Escaper::Escaper() : state_(std::make_unique<State>()) {}
Escaper::~Escaper() = default;

bool Escaper::literal(std::string_view text, Output& out) { return out.write(text); }

bool Escaper::value(const Value& value, Output& out) {
  if (auto s = std::get_if<std::string>(&value.data)) return out.write(escapeHtml(*s));
  return out.write(escapeHtml(formatValue(value)));
}

std::string_view Escaper::contextName() const { return "text"; }

}  // namespace htmltemplate
