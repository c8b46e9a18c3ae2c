/*
 * Turns a listen address into a bound, listening TCP socket, or into an error text that says which
 * step failed. openListener splits the address, resolves the port and then picks a path: an empty
 * host binds the wildcard address, IPv6 first and IPv4 as the fallback, while a named host is
 * resolved and bound as it is. Both paths end in bindAndListen, which closes its socket on a
 * failed bind or listen. The helpers return bare reasons, and openListener puts the address in
 * front of those from binding. On success the descriptor belongs to the caller.
 */
#include "http/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace http {
namespace {

constexpr int kBacklog = 4096;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Lowers the first letter so that the system's text reads on after a prefix, as in "bind: address
// already in use".
std::string errnoText(int error) { return lowerFirst(std::strerror(error)); }

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// The port number for a port text; service names go through the host's resolver.
std::expected<std::uint16_t, std::string> resolvePort(std::string_view port) {
  // Port 0 makes the kernel choose a free port at bind.
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    // The length is tested first so that std::stoul never meets a number too large for it, which
    // would throw. "65535" passes, "65536" fails on its value and "000080" on its six digits.
    if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
      return std::unexpected("address " + std::string(port) + ": invalid port");
    }
    return static_cast<std::uint16_t>(std::stoul(std::string(port)));
  }
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string service(port);
  int rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &found);
  // Frees the list on every return below; on a null pointer the deleter is not run.
  std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
  if (rc != 0 || found == nullptr) {
    std::string reason = rc == EAI_SERVICE || rc == EAI_NONAME ? "unknown port" : lowerFirst(::gai_strerror(rc));
    return std::unexpected("lookup tcp/" + service + ": " + reason);
  }
  // The address family decides which structure the result is; both hold the port in network byte
  // order, so it is converted here and converted back when the socket address is filled in.
  if (found->ai_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port);
}

// Binds and listens on `address`; the error names the failing step.
std::expected<int, std::string> bindAndListen(const sockaddr* address, socklen_t length, bool dualStack) {
  int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected("socket: " + errnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit it: responses leave in few, whole writes,
  // and Nagle's algorithm would only hold back the last piece of each.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // This has to come before bind, since Linux refuses to change IPV6_V6ONLY on a bound socket.
  if (dualStack) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, address, length) != 0) {
    // Saved first because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return std::unexpected("bind: " + errnoText(error));
  }
  if (::listen(fd, kBacklog) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected("listen: " + errnoText(error));
  }
  return fd;
}

// Recognises the failure by its text, so the prefixes and errnoText here must stay the same as in
// bindAndListen, or the IPv4 fallback stops working.
bool ipv6Unavailable(const std::string& error) {
  return error == "socket: " + errnoText(EAFNOSUPPORT) || error == "bind: " + errnoText(EADDRNOTAVAIL);
}

std::expected<int, std::string> listenEverywhere(std::uint16_t port) {
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(port);
  auto fd = bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
  // Other errors, such as a port already in use, are returned as they are rather than retried on
  // IPv4.
  if (fd || !ipv6Unavailable(fd.error())) return fd;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(port);
  return bindAndListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
}

std::expected<int, std::string> listenOnHost(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
  if (rc != 0 || found == nullptr) {
    return std::unexpected("lookup " + host + ": " + lowerFirst(::gai_strerror(rc)));
  }
  // Binds the first address found; further ones for the same name are not tried.
  return bindAndListen(found->ai_addr, found->ai_addrlen, false);
}

}  // namespace

std::expected<int, std::string> openListener(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets are then stripped to leave "::1" for the resolver.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(prefix + "address " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = resolvePort(address.substr(colon + 1));
  // A port that cannot be resolved is reported without the address, as the resolver sees it.
  if (!port) return std::unexpected("listen tcp: " + port.error());
  auto fd = host.empty() ? listenEverywhere(*port) : listenOnHost(host, *port);
  if (!fd) return std::unexpected(prefix + fd.error());
  return *fd;
}

}  // namespace http
