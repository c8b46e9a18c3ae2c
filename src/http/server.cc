#include "http/server.h"

#include <netinet/in.h>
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
#include "http/open_files.h"
#include "http/output_queue.h"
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

// Descriptors kept free for what serving needs beside the connections (the
// store's connections and journals, the template, the files being sent): a
// sixteenth of the limit, at least this many. Past limit - reserve open
// descriptors idle connections are closed until limit - 2 x reserve are.
constexpr std::size_t kMinReserve = 64;
// While descriptors stay short and nothing can be closed, accepting pauses
// this long at a time (the clients wait in the listen queue).
constexpr auto kPressurePause = 10ms;
// Reliefs are logged at most this often: a flood of clients is one line with
// the first relief and then one a second with what was closed since.
constexpr auto kReliefLogInterval = 1s;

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
    const std::size_t limit = openFileLimit();
    reserve_ = std::max(kMinReserve, limit / 16);
    highWater_ = limit > reserve_ ? limit - reserve_ : limit / 2;
    lowWater_ = limit > 2 * reserve_ ? limit - 2 * reserve_ : limit / 4;
    limit_ = limit;
    base_ = std::max<long>(countOpenDescriptors(), 0);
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
      bool paused = false;
      if (!ec) ec = acceptQueued(paused);
      if (paused) {
        // Every descriptor past the high-water mark is busy: the queued
        // clients wait until some are free.
        retryTimer_.expires_after(kPressurePause);
        co_await retryTimer_.async_wait(kNoThrow);
        continue;
      }
      if (ec) {
        if (ec.value() == EMFILE || ec.value() == ENFILE) relieve(ec, true);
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

  // Descriptors in use by this reckoning: those open at the start, the
  // connections, and the files queued for them (the handlers' own files and
  // the store's connections are what the reserve is for).
  std::size_t estimatedInUse() const {
    const std::int64_t open = shared_.open.load() - pool_.closing();
    return base_ + static_cast<std::size_t>(std::max<std::int64_t>(open, 0)) + QueuedFile::openCount();
  }

  // Descriptors are short: closes idle connections, the longest idle first,
  // then partly sent requests, the oldest first, until the low-water mark
  // is reached; logs one line for the episode. `acceptFailed` (EMFILE or
  // ENFILE) frees at least half the reserve. Gives how many it closed.
  std::size_t relieve(const boost::system::error_code& ec, bool acceptFailed) {
    std::size_t inUse = estimatedInUse();
    if (const long counted = countOpenDescriptors(); counted >= 0) {
      // The count is exact; the estimate follows it from here on.
      const std::size_t exact = static_cast<std::size_t>(counted);
      base_ = exact + base_ >= inUse ? exact + base_ - inUse : 0;
      inUse = exact;
    }
    std::size_t wanted = inUse > lowWater_ ? inUse - lowWater_ : 0;
    if (acceptFailed) wanted = std::max(wanted, reserve_ / 2);
    const Reclaimed closed = pool_.reclaim(wanted);
    relief_.idle += closed.idle;
    relief_.partial += closed.partial;
    relief_.why = acceptFailed ? "accept: " + lowerFirst(ec.message())
                               : std::to_string(inUse) + " of " + std::to_string(limit_) + " in use";
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReliefLog_ >= kReliefLogInterval) {
      logRelief();
    } else if (!reliefLogPending_) {
      reliefLogPending_ = true;
      reliefLogTimer_.expires_at(lastReliefLog_ + kReliefLogInterval);
      reliefLogTimer_.async_wait([this](const boost::system::error_code& waited) {
        reliefLogPending_ = false;
        if (!waited) logRelief();
      });
    }
    return closed.idle + closed.partial;
  }

  // One line for the reliefs since the last one.
  void logRelief() {
    lastReliefLog_ = std::chrono::steady_clock::now();
    shell::logf("http: descriptors low (%v): closed %v idle keep-alive and %v part-sent connections",
                {relief_.why, std::to_string(relief_.idle), std::to_string(relief_.partial)});
    relief_ = {};
  }

  // Takes the connections queued on the listener, up to kAcceptBatch, and
  // hands them to the pool; gives the failure that stopped it, if any.
  // `paused` when descriptors are short and nothing could be closed.
  boost::system::error_code acceptQueued(bool& paused) {
    const int listener = acceptor_.native_handle();
    for (int i = 0; i < kAcceptBatch;) {
      if (estimatedInUse() >= highWater_ && relieve({}, false) == 0 && estimatedInUse() >= highWater_) {
        paused = true;
        return {};
      }
      sockaddr_in6 peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        pool_.watch(acceptedConnection(fd, reinterpret_cast<const sockaddr*>(&peer), length, shared_));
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
  // The descriptor budget; see kMinReserve. Used on the accept strand only.
  std::size_t limit_ = 0;
  std::size_t reserve_ = 0;
  std::size_t highWater_ = 0;
  std::size_t lowWater_ = 0;
  std::size_t base_ = 0;
  // What the reliefs closed since their last log line, and why the last one ran.
  struct Relief {
    std::size_t idle = 0;
    std::size_t partial = 0;
    std::string why;
  } relief_;
  std::chrono::steady_clock::time_point lastReliefLog_{};
  asio::steady_timer reliefLogTimer_{acceptStrand_};
  bool reliefLogPending_ = false;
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
