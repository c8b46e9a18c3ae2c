// The HTTP/1.1 server: a listener on every local address; connections are
// read and answered, handlers included, on a growing pool of threads.
//
//   auto server = http::Server::listen(":8080", router.asHandler());
//   if (!server) fatal(server.error().message);
//   http::Error e = (*server)->serve();   // returns only on a failure
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

struct Error {
  std::string message;
};

class Server {
 public:
  // Opens the listener for `address` (":" + port; the port may be a service
  // name, "0" for a port the system chooses).
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, Error> listen(std::string_view address,
                                                                          Handler handler);
  virtual ~Server() = default;

  // The port the listener is bound to.
  [[nodiscard]] virtual std::uint16_t port() const = 0;

  // Accepts and serves until an accept failure that is not temporary; gives
  // that error. The calling thread accepts; the pool serves the connections.
  [[nodiscard]] virtual Error serve() = 0;

  // Makes serve() return with the error "http: Server closed"; safe from any
  // thread. Connections still open are dropped when the server is destroyed,
  // which waits for handlers that are running.
  virtual void shutdown() = 0;

  // Connections accepted and not yet closed.
  [[nodiscard]] virtual std::int64_t connectionCount() const = 0;
};

// listen() then serve(); returns only with an error.
[[nodiscard]] Error listenAndServe(std::string_view address, Handler handler);

}  // namespace http
