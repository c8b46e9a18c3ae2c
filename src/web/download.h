// The download endpoint: every path below "/download/" counted and served from
// the image root.
#pragma once

#include <string>

#include "http/request.h"
#include "http/response_writer.h"

namespace web {

// The handler of "/download/": counts the decoded request path, then serves
// imageRootPath joined with the rest of it.
void serveDownload(http::ResponseWriter& w, const http::Request& request);

// The file responder: answers `request` from `filePath` with redirects,
// listings, conditional requests, byte ranges and content types. Every file it
// opens is closed before it returns.
void serveStaticFile(http::ResponseWriter& w, const http::Request& request, const std::string& filePath);

}  // namespace web
