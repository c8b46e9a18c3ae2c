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
#include "support/connection.h"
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
using Client = testing_support::Connection;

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
