#include "support/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace testing_support {

Connection::Connection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) { return sendAll(fd_, bytes); }

bool Connection::receiveSome(std::chrono::milliseconds timeout) {
  if (closedByPeer_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closedByPeer_ = true;
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string Connection::readUntil(const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(received_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !receiveSome(left)) break;
  }
  return received_;
}

std::string Connection::readAll() {
  return readUntil([](const std::string&) { return false; });
}

HttpResponse Connection::readResponse(bool head) {
  readUntil([&](const std::string& r) { return responseLength(r, head) > 0; });
  std::size_t length = responseLength(received_, head);
  if (length == 0) length = received_.size();
  std::string one = received_.substr(0, length);
  received_.erase(0, length);
  return parseResponse(one, head);
}

HttpResponse Connection::readHead() {
  readUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
  std::size_t end = received_.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  HttpResponse head = parseResponse(received_.substr(0, end + 4), true);
  received_.erase(0, end + 4);
  return head;
}

std::int64_t Connection::readBody(std::int64_t length,
                                  const std::function<void(std::int64_t offset, std::string_view)>& sink) {
  std::int64_t got = 0;
  if (!received_.empty()) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(received_.size(), length));
    sink(0, std::string_view(received_).substr(0, take));
    received_.erase(0, take);
    got = static_cast<std::int64_t>(take);
  }
  std::vector<char> buffer(1 << 20);
  while (got < length) {
    const ssize_t n = ::recv(fd_, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), length - got)), 0);
    if (n <= 0) break;
    sink(got, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    got += n;
  }
  return got;
}

HttpResponse Connection::get(const std::string& target) {
  if (!send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return {};
  return readResponse();
}

std::size_t Connection::responseLength(const std::string& r, bool head) {
  std::size_t end = r.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  auto parsed = parseResponse(r.substr(0, end + 4), true);
  std::size_t bodyStart = end + 4;
  int s = parsed.status;
  if (head || s == 204 || s == 304 || (s >= 100 && s < 200)) return bodyStart;
  if (parsed.header("Transfer-Encoding") == "chunked") {
    std::size_t p = bodyStart;
    for (;;) {
      std::size_t e = r.find("\r\n", p);
      if (e == std::string::npos) return 0;
      std::size_t size = std::strtoul(r.substr(p, e - p).c_str(), nullptr, 16);
      if (size == 0) return r.size() >= e + 4 ? e + 4 : 0;
      p = e + 2 + size + 2;
      if (p > r.size()) return 0;
    }
  }
  if (parsed.hasHeader("Content-Length")) {
    std::size_t total = bodyStart + std::stoull(parsed.header("Content-Length"));
    return r.size() >= total ? total : 0;
  }
  return 0;  // delimited by close
}

}  // namespace testing_support
