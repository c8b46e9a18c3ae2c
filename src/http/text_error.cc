#include "http/text_error.h"

#include <string>

namespace http {

void writeTextError(ResponseWriter& w, std::string_view text, int status) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

}  // namespace http
