// The index page: the catalogue rendered through the operator's template.
#pragma once

#include "http/request.h"
#include "http/response_writer.h"

namespace web {

// The handler of "/": reads and parses templatesPath/index.html at every
// request and renders it with the current catalogue snapshot.
void serveIndex(http::ResponseWriter& w, const http::Request& request);

}  // namespace web
