// The printer that runs a page template: template text goes through an
// Escaper, which moves the context, and every printed value is escaped for
// the context it lands in.
#pragma once

#include <string_view>

#include "htmltemplate/escaper.h"
#include "template/exec.h"

namespace htmltemplate::detail {

// The text nodes of the tree stay in place while it executes, so the escaper
// may remember their moves.
class EscapingPrinter final : public tmpl::Printer {
 public:
  explicit EscapingPrinter(Output& out) : out_(out) {}
  bool text(std::string_view text) override { return escaper_.stableLiteral(text, out_); }
  // A map key that is not there prints as nothing on a page.
  bool value(const Value& value, bool missing, std::uint8_t tag) override {
    if (tag == 0 && !missing) return escaper_.value(value, out_);
    return escaper_.value(missing ? Value::borrowed("") : value, out_, static_cast<Predefined>(tag));
  }

 private:
  Output& out_;
  Escaper escaper_;
};

// Executes `tree` through an EscapingPrinter over `out`.
[[nodiscard]] std::expected<void, Error> executeEscaped(const tmpl::Tree& tree, Output& out, const Value& data,
                                                        const tmpl::ExecLimits& limits = {});

}  // namespace htmltemplate::detail
