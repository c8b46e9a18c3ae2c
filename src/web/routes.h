// The service's routes on the process-wide router.
#pragma once

#include "http/router.h"

namespace web {

// Registers serveIndex for "/" and then serveDownload for "/download/".
void registerRoutes(http::Router& router);

}  // namespace web
