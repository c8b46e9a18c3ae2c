#include "http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.h"
#include "http/handler_pool.h"
#include "http/listener.h"
#include "shell/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Connections taken from the listener's queue at one wake-up.
constexpr int kAcceptBatch = 32;

constexpr auto kFirstAcceptRetry = 5ms;
constexpr auto kLastAcceptRetry = 1s;

// Accept failures that say nothing about the listener itself: out of
// descriptors or memory, or a connection that failed before it was taken
// (accept(2) lists the network errors to be treated like EAGAIN).
bool isTemporary(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay >= 1s) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

class ServerImpl final : public Server {
 public:
  ServerImpl(int fd, Handler handler)
      : shared_(std::move(handler), pool_), acceptor_(acceptStrand_) {
    boost::system::error_code ec;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    acceptor_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    acceptor_.non_blocking(true, ec);  // acceptQueued() must not wait
    auto local = acceptor_.local_endpoint(ec);
    port_ = local.port();
    localName_ = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(port_)
                                         : local.address().to_string() + ":" + std::to_string(port_);
  }

  ~ServerImpl() override {
    io_.stop();
    // pool_ goes first (declared last): running handlers end before the
    // connections waiting on io_ are destroyed with it.
  }

  std::uint16_t port() const override { return port_; }
  std::int64_t connectionCount() const override { return shared_.open.load(); }

  Error serve() override {
    asio::co_spawn(acceptStrand_, acceptLoop(), asio::detached);
    // The loop only accepts; connections are watched and served by the pool.
    io_.run();
    std::lock_guard lock(mutex_);
    return error_;
  }

  void shutdown() override {
    asio::post(acceptStrand_, [this] { stop("http: Server closed"); });
  }

 private:
  void stop(std::string message) {
    {
      std::lock_guard lock(mutex_);
      error_.message = std::move(message);
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
  }

  asio::awaitable<void> acceptLoop() {
    std::chrono::milliseconds delay{0};
    for (;;) {
      auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kNoThrow);
      if (ec == asio::error::operation_aborted) co_return;
      if (!ec) ec = acceptQueued();
      if (ec) {
        const std::string text = "accept tcp " + localName_ + ": " + lowerFirst(ec.message());
        if (!isTemporary(ec)) {
          stop(text);
          co_return;
        }
        delay = delay.count() == 0 ? std::chrono::milliseconds(kFirstAcceptRetry)
                                   : std::min<std::chrono::milliseconds>(delay * 2, kLastAcceptRetry);
        shell::logf("http: Accept error: %v; retrying in %v", {text, formatDelay(delay)});
        retryTimer_.expires_after(delay);
        co_await retryTimer_.async_wait(kNoThrow);
        continue;
      }
      delay = std::chrono::milliseconds(0);
    }
  }

  // Takes the connections queued on the listener, up to kAcceptBatch, and
  // hands them to the pool; gives the failure that stopped it, if any.
  boost::system::error_code acceptQueued() {
    const int listener = acceptor_.native_handle();
    for (int i = 0; i < kAcceptBatch;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        startConnection(fd, shared_);
        ++i;
        continue;
      }
      // A connection reset while it waited in the queue is simply gone.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return {errno, boost::system::system_category()};
    }
    return {};
  }

  // Destroyed in reverse order: pool_, acceptor_, io_ (with the connections
  // waiting on it), then shared_, which those connections still refer to.
  ConnectionShared shared_;
  asio::io_context io_;
  // The acceptor and its retry timer are used only on this strand: the accept
  // loop and shutdown() (from any thread) meet there.
  asio::strand<asio::io_context::executor_type> acceptStrand_{io_.get_executor()};
  tcp::acceptor acceptor_;
  // Made with the server: a failed accept may mean no descriptor is left.
  asio::steady_timer retryTimer_{acceptStrand_};
  HandlerPool pool_;
  std::uint16_t port_ = 0;
  std::string localName_;
  mutable std::mutex mutex_;
  Error error_;
};

}  // namespace

std::expected<std::unique_ptr<Server>, Error> Server::listen(std::string_view address, Handler handler) {
  auto fd = openListener(address);
  if (!fd) return std::unexpected(Error{fd.error()});
  return std::make_unique<ServerImpl>(*fd, std::move(handler));
}

Error listenAndServe(std::string_view address, Handler handler) {
  auto server = Server::listen(address, std::move(handler));
  if (!server) return server.error();
  return (*server)->serve();
}

}  // namespace http
