#include "htmltemplate/template.h"

#include "htmltemplate/escaper.h"
#include "htmltemplate/exec.h"
#include "htmltemplate/parser.h"

namespace htmltemplate {
namespace {

// Template text goes through the escaper to move its context; every printed
// value is escaped for the context it lands in. The text nodes of the tree
// stay in place while it executes, so the escaper may remember their moves.
class EscapingPrinter final : public detail::Printer {
 public:
  explicit EscapingPrinter(Output& out) : out_(out) {}
  bool text(std::string_view text) override { return escaper_.stableLiteral(text, out_); }
  bool value(const Value& value, bool missing) override {
    if (missing) return escaper_.value(Value("<no value>"), out_);
    return escaper_.value(value, out_);
  }

 private:
  Output& out_;
  Escaper escaper_;
};

class ParsedTemplate final : public Template {
 public:
  explicit ParsedTemplate(std::shared_ptr<const detail::Tree> tree) : tree_(std::move(tree)) {}

  std::expected<void, Error> execute(Output& out, const Value& data) const override {
    return run(out, data, {});
  }

  const std::string& name() const override { return tree_->name; }

  std::expected<void, Error> run(Output& out, const Value& data, const detail::ExecLimits& limits) const {
    EscapingPrinter printer(out);
    return detail::executeTree(*tree_, printer, data, limits);
  }

 private:
  std::shared_ptr<const detail::Tree> tree_;
};

}  // namespace

std::expected<std::shared_ptr<const Template>, Error> Template::parse(std::string name, std::string_view text) {
  auto tree = detail::parseTree(std::move(name), text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return std::make_shared<const ParsedTemplate>(std::move(*tree));
}

namespace detail {

std::expected<void, Error> executeLimited(const Template& tmpl, Output& out, const Value& data,
                                          const ExecLimits& limits) {
  if (const auto* parsed = dynamic_cast<const ParsedTemplate*>(&tmpl)) return parsed->run(out, data, limits);
  return tmpl.execute(out, data);
}

}  // namespace detail
}  // namespace htmltemplate
