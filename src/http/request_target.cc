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

std::optional<RequestTarget> splitPathAndQuery(std::string_view pathAndQuery) {
  RequestTarget result;
  std::size_t q = pathAndQuery.find('?');
  if (q != std::string_view::npos) {
    result.rawQuery = std::string(pathAndQuery.substr(q + 1));
    pathAndQuery = pathAndQuery.substr(0, q);
  }
  auto decoded = percentDecode(pathAndQuery);
  if (!decoded) return std::nullopt;
  result.path = std::move(*decoded);
  return result;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target) {
  if (target == "*") return RequestTarget{};
  if (!target.empty() && target.front() == '/') return splitPathAndQuery(target);
  if (method == "CONNECT") return RequestTarget{};  // authority form: no path
  std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || !isScheme(target.substr(0, colon))) return std::nullopt;
  std::string_view rest = target.substr(colon + 3);
  std::size_t pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos) return RequestTarget{};
  return splitPathAndQuery(rest.substr(pathStart));
}

}  // namespace http
