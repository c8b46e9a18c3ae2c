#include "htmltemplate/template.h"

#include "htmltemplate/exec.h"
#include "htmltemplate/parser.h"

namespace htmltemplate {
namespace {

class ParsedTemplate final : public Template {
 public:
  explicit ParsedTemplate(std::shared_ptr<const detail::Tree> tree) : tree_(std::move(tree)) {}

  std::expected<void, Error> execute(Output& out, const Value& data) const override {
    return run(out, data, {});
  }

  const std::string& name() const override { return tree_->name; }

  std::expected<void, Error> run(Output& out, const Value& data, const detail::ExecLimits& limits) const {
    detail::EscapingPrinter printer(out);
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
