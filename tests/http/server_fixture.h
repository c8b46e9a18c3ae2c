// A Server on a system-chosen port, serving in a thread of its own for the
// length of a test, with helpers to speak raw HTTP to it.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"
#include "support/process.h"

namespace http_test {

class RunningServer {
 public:
  explicit RunningServer(http::Handler handler) {
    auto server = http::Server::listen(":0", std::move(handler));
    if (!server) {
      ADD_FAILURE() << server.error().message;
      return;
    }
    server_ = std::move(*server);
    thread_ = std::thread([this] { stopError_ = server_->serve(); });
  }
  ~RunningServer() {
    if (!server_) return;
    server_->shutdown();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  http::Error stopError_;
};

// A client connection kept open across several exchanges.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads until `done(received)` holds, the peer closes, or `timeout` passes.
  template <typename Done>
  std::string readUntil(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(received_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }

  // Reads until the peer closes the connection.
  std::string readAll() {
    return readUntil([](const std::string&) { return false; });
  }

  // Reads one whole response (by its framing) and removes it from the received bytes.
  testing_support::HttpResponse readResponse(bool head = false) {
    readUntil([&](const std::string& r) { return responseLength(r, head) > 0; });
    std::size_t length = responseLength(received_, head);
    if (length == 0) length = received_.size();
    std::string one = received_.substr(0, length);
    received_.erase(0, length);
    return testing_support::parseResponse(one, head);
  }

  bool closedByPeer() const { return closedByPeer_; }

  // The length of the first complete response in `r`, 0 when it is not whole yet.
  static std::size_t responseLength(const std::string& r, bool head) {
    std::size_t end = r.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    auto parsed = testing_support::parseResponse(r.substr(0, end + 4), true);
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

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
  std::string received_;
};

// Waits until `condition` holds; false after `timeout`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace http_test
