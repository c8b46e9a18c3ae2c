#include "http/router.h"

#include "base/path.h"
#include "http/text_error.h"
#include "http/url.h"

namespace http {
namespace {

// The path as routing sees it: rooted and lexically clean, keeping a trailing
// "/" of the original (other than for the root itself).
std::string routingPath(std::string_view requestPath) {
  std::string p = requestPath.empty() ? "/" : std::string(requestPath);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string cleaned = base::cleanPath(p);
  if (p.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

// Whether routingPath() gives `path` back as it is: rooted, with no empty, "."
// or ".." element (a trailing "/" is kept). Most requests are, and are then
// routed without a copy of their path.
bool isRoutingPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    if (element.empty() || element == "." || element == "..") return false;
    i = end + 1;
  }
  return true;
}

// 301 to `path` (decoded) with the request's query carried over.
void redirect(ResponseWriter& w, const Request& request, std::string_view path) {
  std::string target = escapePath(path);
  if (!request.rawQuery.empty()) {
    target.push_back('?');
    target.append(request.rawQuery);
  }
  w.header().set("Location", escapeNonAscii(target));
  const bool get = request.method == "GET";
  // RFC 7231 section 6.4.2: a short hypertext note for clients that do not
  // follow redirects; only GET carries it, HEAD gets its fields.
  if (get || request.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (get) w.write("<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  for (auto& route : routes_) {
    if (route.first == pattern) {
      route.second = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

const Handler* Router::exactMatch(std::string_view path) const {
  for (const auto& [pattern, handler] : routes_) {
    if (pattern == path) return &handler;
  }
  return nullptr;
}

bool Router::exactMatchWithSlash(std::string_view path) const {
  for (const auto& route : routes_) {
    const std::string& pattern = route.first;
    if (pattern.size() == path.size() + 1 && pattern.back() == '/' && pattern.starts_with(path)) return true;
  }
  return false;
}

const Handler* Router::match(std::string_view path) const {
  if (const Handler* exact = exactMatch(path)) return exact;
  const Handler* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (!pattern.empty() && pattern.back() == '/' && path.starts_with(pattern) &&
        pattern.size() > bestLength) {
      best = &handler;
      bestLength = pattern.size();
    }
  }
  return best;
}

void Router::serve(ResponseWriter& w, const Request& request) const {
  // RFC 7230 section 5.3.4: "*" names the server itself and is meaningful only for OPTIONS.
  if (request.target == "*") {
    if (request.method == "OPTIONS") {
      w.header().set("Content-Length", "0");
      w.writeHeader(200);
    } else {
      // A refusal, as for any request the server cannot serve: the
      // connection ends with it.
      w.header().set("Connection", "close");
      w.writeHeader(400);
    }
    return;
  }
  // A CONNECT target is an authority, not a path: it is matched as it came.
  const bool connect = request.method == "CONNECT";
  std::string cleaned;
  std::string_view path = request.path;
  if (!connect && !isRoutingPath(path)) {
    cleaned = routingPath(request.path);
    path = cleaned;
  }

  if (!path.empty() && path.back() != '/' && !exactMatch(path) && exactMatchWithSlash(path)) {
    redirect(w, request, std::string(path) + "/");
    return;
  }
  if (!connect && path != request.path) {
    redirect(w, request, path);
    return;
  }
  if (const Handler* handler = match(path)) {
    (*handler)(w, request);
    return;
  }
  writeTextError(w, "404 page not found", 404);
}

Handler Router::asHandler() const {
  return [this](ResponseWriter& w, const Request& request) { serve(w, request); };
}

}  // namespace http
