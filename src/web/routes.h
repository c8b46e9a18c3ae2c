// The service's routes on the process-wide router.
#pragma once

#include "http/router.h"

namespace web {

// Registers serveIndex for "/", serveDownload for "/download/", and the
// documents for programs (see document_routes.h).
void registerRoutes(http::Router& router);

}  // namespace web
