// Connection: one client TCP connection to 127.0.0.1 kept open across several
// exchanges, for tests that need keep-alive, pipelining, partial reads or
// bodies too large to hold.
//
//   testing_support::Connection c(port);
//   auto first = c.get("/a");             // keep-alive GET, whole response
//   c.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto head = c.readHead();             // the head; the body is left to readBody()
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/process.h"

namespace testing_support {

class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Sends every byte; false when the connection failed.
  bool send(const std::string& bytes);

  // Reads until `done(received)` holds, the peer closes, or `timeout` passes;
  // everything received and not yet consumed.
  std::string readUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the peer closes the connection.
  std::string readAll();

  // Reads one whole response (by its framing) and consumes it.
  HttpResponse readResponse(bool head = false);
  // Reads up to the end of the next header block and consumes it; the body stays.
  HttpResponse readHead();
  // Feeds `length` body bytes to `sink` as they come; the number of bytes read.
  std::int64_t readBody(std::int64_t length, const std::function<void(std::int64_t offset, std::string_view)>& sink);

  // A keep-alive GET on this connection; status 0 when the connection failed.
  HttpResponse get(const std::string& target);

  bool closedByPeer() const { return closedByPeer_; }

  // The length of the first complete response in `r`, 0 when it is not whole yet.
  static std::size_t responseLength(const std::string& r, bool head);

 private:
  bool receiveSome(std::chrono::milliseconds timeout);

  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
  std::string received_;
};

}  // namespace testing_support
