#include "web/routes.h"

#include "web/download.h"
#include "web/index_page.h"

namespace web {

void registerRoutes(http::Router& router) {
  router.handle("/", serveIndex);
  router.handle("/download/", serveDownload);
}

}  // namespace web
