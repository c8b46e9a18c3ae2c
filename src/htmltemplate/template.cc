/*
 * Turns template text into a page that can be run many times. Parsing builds the tree, prepares it
 * once and then holds it as const. Every run goes through executeEscaped, which pairs that shared
 * tree with a printer of its own, so no escaping context carries over from one run to the next.
 */
#include "htmltemplate/template.h"

#include "htmltemplate/escaping_printer.h"
#include "htmltemplate/page_tree.h"
#include "template/executor.h"
#include "template/parser.h"

namespace htmltemplate {
namespace {

class ParsedTemplate final : public Template {
 public:
  explicit ParsedTemplate(std::shared_ptr<const tmpl::Tree> tree) : tree_(std::move(tree)) {}

  std::expected<void, Error> execute(Output& out, const Value& data) const override {
    return detail::executeEscaped(*tree_, out, data);
  }

  const std::string& name() const override { return tree_->name; }

  // Not part of the Template interface; executeLimited gets here by casting to this class.
  std::expected<void, Error> run(Output& out, const Value& data, const tmpl::ExecLimits& limits) const {
    return detail::executeEscaped(*tree_, out, data, limits);
  }

 private:
  std::shared_ptr<const tmpl::Tree> tree_;
};

}  // namespace

std::expected<std::shared_ptr<const Template>, Error> Template::parse(std::string name, std::string_view text) {
  auto tree = tmpl::parseTree(std::move(name), text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Preparation rewrites the tree in place, so it must come before the tree is handed over as
  // const. A refusal here reaches the caller in the same form as a syntax error.
  if (auto prepared = detail::preparePageTree(**tree); !prepared) return std::unexpected(std::move(prepared.error()));
  return std::make_shared<const ParsedTemplate>(std::move(*tree));
}

namespace detail {

std::expected<void, Error> executeEscaped(const tmpl::Tree& tree, Output& out, const Value& data,
                                          const tmpl::ExecLimits& limits) {
  // The printer holds the escaper's position, so it must live for exactly one execution.
  EscapingPrinter printer(out);
  return tmpl::executeTreeWith(tree, printer, data, limits);
}

std::expected<void, Error> executeLimited(const Template& page, Output& out, const Value& data,
                                          const tmpl::ExecLimits& limits) {
  if (const auto* parsed = dynamic_cast<const ParsedTemplate*>(&page)) return parsed->run(out, data, limits);
  return page.execute(out, data);
}

}  // namespace detail
}  // namespace htmltemplate
