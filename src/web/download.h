// The download endpoint: every path below "/download/" counted and served from
// the image root.
#pragma once

#include <string>

#include "http/request.h"
#include "http/response_writer.h"

namespace web {

// The handler of "/download/": serves imageRootPath joined with the rest of
// the decoded request path, and counts that path first when it names a file
// or directory.
void serveDownload(http::ResponseWriter& w, const http::Request& request);

// The file responder: answers `request` from `filePath` with redirects,
// listings, conditional requests, byte ranges and content types. Every file it
// opens is closed before it returns. Its two steps are in static_file.h.
void serveStaticFile(http::ResponseWriter& w, const http::Request& request, const std::string& filePath);

}  // namespace web
