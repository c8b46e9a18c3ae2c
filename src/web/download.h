// The download endpoint: every path below "/download/" counted and served from
// the image root.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "http/request.h"
#include "http/response_writer.h"

namespace web {

// The handler of "/download/": counts the decoded request path, then serves
// imageRootPath joined with the rest of it.
void serveDownload(http::ResponseWriter& w, const http::Request& request);

// Adds header fields to a 200 or 206 answer with the content of a regular
// file, given that file's status (of the descriptor that is sent).
using ContentFields = std::function<void(http::Headers& fields, const struct stat& st)>;

// The file responder: answers `request` from `filePath` with redirects,
// listings, conditional requests, byte ranges and content types. Every file it
// opens is closed before it returns. `contentFields`, when set, is called for
// the file at `filePath` itself (not for a directory's index.html).
void serveStaticFile(http::ResponseWriter& w, const http::Request& request, const std::string& filePath,
                     const ContentFields& contentFields = {});

}  // namespace web
