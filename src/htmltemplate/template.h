// Page templates: the double-brace template language (src/template) with
// contextual auto-escaping of every printed value (see escaper.h).
//
//   auto parsed = htmltemplate::Template::parse("index.html", text);
//   if (!parsed) return fail(parsed.error().message);  // "template: index.html:3: ..."
//   auto done = (*parsed)->execute(out, data);         // output streams into `out`
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "htmltemplate/output.h"
#include "htmltemplate/value.h"
#include "template/error.h"
#include "template/exec.h"

namespace htmltemplate {

using tmpl::Error;

class Template {
 public:
  // Parses `text` as the template `name`. Errors name the template, the line
  // and what is wrong.
  [[nodiscard]] static std::expected<std::shared_ptr<const Template>, Error> parse(std::string name,
                                                                                  std::string_view text);
  virtual ~Template() = default;

  // Runs the template with `data` as ".", writing as it goes. An execution
  // error (a missing field, a bad index, a wrong argument type, a failed write)
  // stops the output at that point and is returned.
  [[nodiscard]] virtual std::expected<void, Error> execute(Output& out, const Value& data) const = 0;

  [[nodiscard]] virtual const std::string& name() const = 0;
};

namespace detail {

// Template::execute with limits, for running untrusted templates.
[[nodiscard]] std::expected<void, Error> executeLimited(const Template& page, Output& out, const Value& data,
                                                        const tmpl::ExecLimits& limits);

}  // namespace detail
}  // namespace htmltemplate
