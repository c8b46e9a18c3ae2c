/*
 * Binds each URL path to its handler on the router the caller passes in; the handlers are declared
 * in the other headers included here.
 */
#include "web/routes.h"

#include "web/document_routes.h"
#include "web/download.h"
#include "web/index_page.h"

namespace web {

void registerRoutes(http::Router& router) {
  router.handle("/", serveIndex);
  router.handle("/download/", serveDownload);
  router.handle("/api/images.json", serveImagesJson);
  router.handle("/api/os_list.json", serveOsList);
  router.handle("/feed.atom", serveFeed);
  router.handle("/metalink/", serveMetalink);
  router.handle("/latest/", serveLatest);
}

}  // namespace web
