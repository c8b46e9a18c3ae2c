/*
 * Splits a request target by trying its forms in a fixed order: "*", a leading slash, CONNECT,
 * then an absolute URL. The overload that fills the caller's strings does the work, and the
 * optional-returning one wraps it. Only the path is decoded; the query is passed on as received.
 */
#include "http/request_target.h"

#include "http/url.h"

namespace http {
namespace {

// RFC 3986 section 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s.front())) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool splitPathAndQuery(std::string_view pathAndQuery, std::string& path, std::string& rawQuery) {
  // The cut comes before decoding, so an escaped "?" stays in the path: "/a%3Fb?x=1" gives "/a?b"
  // and "x=1".
  std::size_t q = pathAndQuery.find('?');
  if (q != std::string_view::npos) {
    rawQuery.assign(pathAndQuery.substr(q + 1));
    pathAndQuery = pathAndQuery.substr(0, q);
  }
  return percentDecode(pathAndQuery, path);
}

}  // namespace

bool parseRequestTarget(std::string_view method, std::string_view target, std::string& path,
                        std::string& rawQuery) {
  // Cleared up front because some successful returns below write neither string.
  path.clear();
  rawQuery.clear();
  if (target == "*") return true;
  if (!target.empty() && target.front() == '/') return splitPathAndQuery(target, path, rawQuery);
  if (method == "CONNECT") return true;  // authority form: no path
  std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || !isScheme(target.substr(0, colon))) return false;
  std::string_view rest = target.substr(colon + 3);
  std::size_t pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos) return true;
  return splitPathAndQuery(rest.substr(pathStart), path, rawQuery);
}

std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target) {
  RequestTarget result;
  if (!parseRequestTarget(method, target, result.path, result.rawQuery)) return std::nullopt;
  return result;
}

}  // namespace http
