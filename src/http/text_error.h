// The plain-text error answer.
#pragma once

#include <string_view>

#include "http/response_writer.h"

namespace http {

// Sets "Content-Type: text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", sends `status` and writes `text` + "\n".
void writeTextError(ResponseWriter& w, std::string_view text, int status);

}  // namespace http
