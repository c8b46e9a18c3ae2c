/*
 * Builds the start of an absolute URL from a request, refusing a Host value whose shape is not
 * recognised. requestBaseURL picks out the Host field and passes it to isValidHost, which splits
 * off the port and leaves the parts to isIPv6Literal, isPort and isHostName. The checks look at
 * the text alone and keep no state. An accepted value is copied as received, so its letter case
 * and a final dot survive.
 */
#include "web/base_url.h"

#include <arpa/inet.h>

#include <cctype>

namespace web {
namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

bool isLabelChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

bool isHostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxHostName) return false;
  std::size_t start = 0;
  // With <= a dot still at the end gets one more pass: "a.." is cut to "a.", start reaches 2 and
  // the empty label is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLabelChar(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

bool isIPv6Literal(std::string_view text) {
  if (text.size() < 2 || text.size() > INET6_ADDRSTRLEN) return false;
  // inet_pton stops at a NUL and takes scope ids nowhere, so only the
  // characters of an address are let through to it.
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return false;
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string address(text);
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool isPort(std::string_view port) {
  // Five digits keep value at 99999 or less, so it cannot overflow; leading zeros pass, as in
  // "00080".
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool isValidHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || !isIPv6Literal(host.substr(1, close - 1))) return false;
    const std::string_view rest = host.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
  }
  // Splitting at the first colon refuses an IPv6 address without brackets: "::1" leaves ":1" as
  // the port.
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!isPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  // A dotted quad passes as a host name too (digits are label characters), and
  // that is all it needs: nothing here resolves it.
  return isHostName(name);
}

std::optional<std::string> requestBaseURL(const http::Request& request) {
  std::optional<std::string_view> host;
  for (const auto& [name, value] : request.headers.fields()) {
    if (!http::equalsIgnoreCase(name, "Host")) continue;
    // A second Host field is refused even when it repeats the first.
    if (host) return std::nullopt;
    host = value;
  }
  if (!host || !isValidHost(*host)) return std::nullopt;
  const bool https = http::equalsIgnoreCase(request.headers.value("X-Forwarded-Proto"), "https");
  return std::string(https ? "https://" : "http://") + std::string(*host);
}

}  // namespace web
