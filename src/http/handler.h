// A request handler: a plain synchronous function. It may block; the server
// runs it where blocking delays no other connection.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

using Handler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace http
