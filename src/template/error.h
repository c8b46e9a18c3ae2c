// The error of a parse or an execution: one line that names the template,
// where in it and what is wrong ("template: index.html:3: ...").
#pragma once

#include <string>

namespace tmpl {

struct Error {
  std::string message;
};

}  // namespace tmpl
