// Arbitrary bytes from a client on one connection: whatever arrives, the
// connection ends once the client has sent everything and closed its side,
// without a crash or a leak.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "http/connection.h"
#include "http/handler_pool.h"

namespace {

// Answers with a little of the request, in one piece or in many.
void handler(http::ResponseWriter& w, const http::Request& r) {
  if (r.path.starts_with("/many")) {
    for (int i = 0; i < 200; ++i) {
      if (!w.write(r.path)) return;
    }
    return;
  }
  if (r.path.starts_with("/status")) w.writeHeader(r.path.size() % 2 ? 304 : 204);
  w.write(r.method + " " + r.path + " " + r.rawQuery);
}

http::ConnectionShared& shared() {
  static auto* pool = new http::HandlerPool;
  static auto* s = new http::ConnectionShared(handler, *pool);
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int client = fds[0];

  std::thread writer([&] {
    std::size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(client, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  });
  std::thread reader([&] {
    char buffer[65536];
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
  });

  // The connection lives on the pool's threads until it has closed.
  http::startConnection(fds[1], shared());
  while (shared().open.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  writer.join();
  reader.join();
  ::close(client);
  return 0;
}
