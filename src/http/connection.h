// One connection: its requests read with the HTTP/1 parser, one after another,
// each handed to the handler on the handler pool; the coroutine waits on the
// event loop in between and holds no thread while the connection is idle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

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
// connection coroutine (their frames included).
struct ConnectionShared {
  ConnectionShared(Handler h, HandlerPool& p) : handler(std::move(h)), pool(p) {}
  Handler handler;
  HandlerPool& pool;
  std::atomic<std::int64_t> open{0};  // connections being served now
};

// Serves `socket` until the client or an answer closes it.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             ConnectionShared& shared);

}  // namespace http
