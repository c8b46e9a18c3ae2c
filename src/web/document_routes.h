// The routes for programs: a JSON listing, the flashing tools' os_list, an
// Atom feed, a Metalink per image and "latest" redirects (see documents.h).
//
//   GET /api/images.json                                  application/json
//   GET /api/os_list.json                                 application/json
//   GET /feed.atom                                        application/atom+xml
//   GET /metalink/<path below the image root>.meta4       application/metalink4+xml
//   GET /latest/<board>/<codename>/<variant>[/...]        302 to the newest image there
//
// Each answers GET and HEAD (405 otherwise) and needs a valid Host (400
// otherwise), since its URLs are absolute. Documents carry a strong ETag (a
// digest of the body) and a Last-Modified (when this process first saw the
// catalogue and digests they show), and conditional requests are answered 304.
#pragma once

#include "http/request.h"
#include "http/response_writer.h"

namespace web {

void serveImagesJson(http::ResponseWriter& w, const http::Request& request);
void serveOsList(http::ResponseWriter& w, const http::Request& request);
void serveFeed(http::ResponseWriter& w, const http::Request& request);
void serveMetalink(http::ResponseWriter& w, const http::Request& request);
void serveLatest(http::ResponseWriter& w, const http::Request& request);

}  // namespace web
