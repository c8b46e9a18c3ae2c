// The index page: the catalogue rendered through the operator's template.
#pragma once

#include "http/request.h"
#include "http/response_writer.h"

namespace web {

// The handler of "/": reads templatesPath/index.html at every request and
// answers the page rendered from it with the current catalogue snapshot. The
// last page is kept and sent again while the file's bytes and the snapshot
// are both unchanged; any change renders afresh.
void serveIndex(http::ResponseWriter& w, const http::Request& request);

}  // namespace web
