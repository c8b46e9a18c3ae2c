// Router: path patterns to handlers, with cleaning and redirects.
//
//   http::Router router;
//   router.handle("/", serveIndex);
//   router.handle("/download/", serveDownload);
//   router.serve(w, request);
//
// A pattern equal to the cleaned path wins; otherwise the longest pattern that
// ends with "/" and is a prefix of it. Unclean paths are redirected (301) to
// their clean form, "/download" to "/download/", and "*" / CONNECT handled as
// the protocol asks. Filled before serving starts, only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace http {

class Router {
 public:
  void handle(std::string pattern, Handler handler);
  void serve(ResponseWriter& w, const Request& request) const;

  // The router as a Handler for the server; `this` must outlive it.
  [[nodiscard]] Handler asHandler() const;

 private:
  // The handler of the pattern equal to `path`, or null.
  [[nodiscard]] const Handler* exactMatch(std::string_view path) const;
  // Whether a pattern equals `path` + "/".
  [[nodiscard]] bool exactMatchWithSlash(std::string_view path) const;
  // Exact match first, then the longest pattern ending in "/" that prefixes `path`.
  [[nodiscard]] const Handler* match(std::string_view path) const;

  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace http
