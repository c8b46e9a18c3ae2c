#include "http/text_error.h"

#include <array>
#include <cstring>
#include <string>

namespace http {

void writeTextError(ResponseWriter& w, std::string_view text, int status) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  // The body goes out in one write, built on the stack for the usual short texts.
  std::array<char, 256> buffer;
  if (text.size() < buffer.size()) {
    std::memcpy(buffer.data(), text.data(), text.size());
    buffer[text.size()] = '\n';
    w.write(std::string_view(buffer.data(), text.size() + 1));
    return;
  }
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

}  // namespace http
