// One connection: its requests read with the HTTP/1 parser and answered one
// after another on a handler-pool thread, which goes on with the next request
// while the client keeps sending. Once the socket has nothing more to read the
// connection goes back to the pool, where it waits with no thread, no parser
// and no read buffer until its next bytes arrive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/socket.h>

#include "http/handler.h"
#include "http/handler_pool.h"

namespace http {

// The request line plus header block may take this much before the request is
// refused with 431.
inline constexpr std::uint32_t kMaxHeaderBytes = 1048576 + 4096;
// A request body the handler left unread is read and dropped before the next
// request up to this size; a longer one closes the connection instead.
inline constexpr std::uint64_t kMaxDiscardBytes = 256 * 1024;

// What every connection of a server shares. Outlives the connections.
// The pool must outlive every handler it runs, and this record every
// connection.
struct ConnectionShared {
  ConnectionShared(Handler h, HandlerPool& p) : handler(std::move(h)), pool(p) {}
  Handler handler;
  HandlerPool& pool;
  std::atomic<std::int64_t> open{0};  // connections being served now
};

// Takes the connected stream socket `fd` over (one not from the server's own
// accept: a socket pair, say) and serves it on `shared.pool` until the client
// or an answer closes it; returns at once. `shared` as below.
void startConnection(int fd, ConnectionShared& shared);

// The connection for `fd`, just accepted in non-blocking mode from a listener
// with TCP_NODELAY set (which it inherits), from the peer `peer`, for the
// pool to watch: no system call is made for it here. It serves the socket
// until the client or an answer closes it. `shared` must outlive the pool's
// connections (the pool's destructor drops those still open).
[[nodiscard]] std::unique_ptr<Watched> acceptedConnection(int fd, const sockaddr* peer, socklen_t peerLength,
                                                          ConnectionShared& shared);

}  // namespace http
