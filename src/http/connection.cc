#include "http/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection_writer.h"
#include "http/date.h"
#include "http/request_target.h"
#include "http/status.h"
#include "shell/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A parser is made anew for every request (Beast parsers are single-use) and
// lives only while that request is read and answered.
struct Exchange {
  beast::http::request_parser<beast::http::buffer_body> parser;
  Request request;
};

// Counts the connection as open for the life of its coroutine frame.
class OpenCount {
 public:
  explicit OpenCount(std::atomic<std::int64_t>& n) : n_(n) { n_.fetch_add(1); }
  ~OpenCount() { n_.fetch_sub(1); }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

 private:
  std::atomic<std::int64_t>& n_;
};

std::string peerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

// Runs `job` on the pool and resumes the awaiting coroutine on its own
// executor afterwards.
template <typename Token>
auto onPool(HandlerPool& pool, std::move_only_function<void()> job, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool](auto completion, std::move_only_function<void()> work) {
        auto executor = asio::get_associated_executor(completion);
        auto guard = asio::make_work_guard(executor);
        pool.run([work = std::move(work), completion = std::move(completion),
                  guard = std::move(guard)]() mutable {
          work();
          auto executor = guard.get_executor();
          asio::post(executor, std::move(completion));
          guard.reset();
        });
      },
      token, std::move(job));
}

// A request the server answers itself, before routing.
struct Refusal {
  int status;
  std::string_view detail;  // appended to the status text, may be empty
};

// Whether the request line in `head` ends with a well-formed version "HTTP/d.d"
// (the parser takes only 1.0 and 1.1, and reports every other one as malformed).
bool hasWellFormedVersion(std::string_view head) {
  std::size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view line = head.substr(0, end);
  std::size_t space = line.rfind(' ');
  // method SP request-target SP HTTP-version (RFC 7230 section 3.1.1)
  if (space == std::string_view::npos || std::count(line.begin(), line.end(), ' ') != 2) return false;
  std::string_view version = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

std::optional<Refusal> refusalForReadError(const error_code& ec, std::string_view received) {
  if (ec.category() != beast::http::make_error_code(beast::http::error::bad_method).category()) {
    return std::nullopt;  // the connection failed; nobody to answer
  }
  switch (static_cast<beast::http::error>(ec.value())) {
    case beast::http::error::end_of_stream:
    case beast::http::error::partial_message:
      return std::nullopt;  // the client went away before the request was whole
    case beast::http::error::header_limit:
      return Refusal{431, ""};
    case beast::http::error::bad_version:
      if (hasWellFormedVersion(received)) return Refusal{505, ""};
      return Refusal{400, ""};
    default:
      return Refusal{400, ""};
  }
}

bool isChunkedOnly(std::string_view codings) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  return equalsIgnoreCase(trim(codings), "chunked");
}

// Checks what the parser accepts but this server does not serve, and builds the Request.
std::optional<Refusal> prepareRequest(Exchange& exchange, const std::string& remote) {
  auto& message = exchange.parser.get();
  const unsigned version = message.version();
  // RFC 7230 section 2.6: any HTTP/1.x is answered as HTTP/1.1; other majors are not spoken.
  if (version / 10 != 1) return Refusal{505, ""};
  Request& request = exchange.request;
  request.versionMajor = static_cast<int>(version / 10);
  request.versionMinor = static_cast<int>(version % 10);
  std::size_t hosts = 0;
  for (const auto& field : message) {
    request.headers.add(field.name_string(), field.value());
    if (equalsIgnoreCase(field.name_string(), "Host")) ++hosts;
  }
  // RFC 7230 section 5.4: exactly one Host in an HTTP/1.1 request.
  if (version >= 11 && hosts == 0) return Refusal{400, "missing required Host header"};
  if (hosts > 1) return Refusal{400, "too many Host headers"};
  // RFC 7230 section 3.3.1: a coding the server does not understand is a 501.
  if (auto codings = request.headers.get("Transfer-Encoding"); codings && !isChunkedOnly(*codings)) {
    return Refusal{501, "unsupported transfer encoding"};
  }
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  auto target = parseRequestTarget(request.method, request.target);
  if (!target) return Refusal{400, "malformed request target"};
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.remoteAddress = remote;
  return std::nullopt;
}

std::string refusalText(const Refusal& refusal) {
  std::string text = std::to_string(refusal.status) + " " + std::string(reasonPhrase(refusal.status));
  if (!refusal.detail.empty()) {
    text.append(": ");
    text.append(refusal.detail);
  }
  return text;
}

asio::awaitable<void> sendRefusal(tcp::socket& socket, const Refusal& refusal) {
  std::string body = refusalText(refusal);
  std::string response = "HTTP/1.1 " + std::to_string(refusal.status) + " " +
                         std::string(reasonPhrase(refusal.status)) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                         "Date: " + formatHttpDate(std::time(nullptr)) +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(response), kNoThrow);
}

// Closes after an answer: the sending side first, then whatever the client
// still sends (up to a bound) is read, so that the close does not reset the
// connection and destroy the answer on its way.
asio::awaitable<void> closeGracefully(tcp::socket& socket) {
  constexpr std::size_t kDrainBytes = 256 * 1024;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto scratch = std::make_unique<char[]>(4096);
  std::size_t drained = 0;
  while (drained < kDrainBytes) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch.get(), 4096), kNoThrow);
    if (ec) break;
    drained += n;
  }
  socket.close(ignored);
}

// Reads and drops the rest of the body; false when it is too long or the read fails.
asio::awaitable<bool> discardBody(tcp::socket& socket, beast::flat_buffer& buffer, Exchange& exchange) {
  auto& parser = exchange.parser;
  if (auto length = parser.content_length_remaining(); length && *length > kMaxDiscardBytes) {
    co_return false;
  }
  constexpr std::size_t kScratch = 16 * 1024;
  auto scratch = std::make_unique<char[]>(kScratch);
  std::uint64_t discarded = 0;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.get();
    parser.get().body().size = kScratch;
    auto [ec, n] = co_await beast::http::async_read(socket, buffer, parser, kNoThrow);
    if (ec == beast::http::error::need_buffer) ec = {};
    if (ec) co_return false;
    discarded += kScratch - parser.get().body().size;
    if (discarded > kMaxDiscardBytes) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, ConnectionShared& shared) {
  OpenCount count(shared.open);
  error_code ec;
  socket.non_blocking(true, ec);  // handler threads write with poll(2) on full buffers
  // Responses leave in few, whole writes; Nagle's algorithm would only hold
  // back the last piece of each until the peer's delayed ACK.
  socket.set_option(tcp::no_delay(true), ec);
  const int fd = socket.native_handle();
  const std::string remote = peerAddress(fd);
  // Held only while a request is read, or while pipelined bytes wait in it.
  std::unique_ptr<beast::flat_buffer> buffer;

  for (;;) {
    if (!buffer || buffer->size() == 0) {
      buffer.reset();
      auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (waitError) break;
      buffer = std::make_unique<beast::flat_buffer>();
    }
    auto exchange = std::make_unique<Exchange>();
    auto& parser = exchange->parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);

    auto [readError, ignoredSize] = co_await beast::http::async_read_header(socket, *buffer, parser, kNoThrow);
    std::optional<Refusal> refusal;
    if (readError) {
      auto data = buffer->cdata();
      refusal = refusalForReadError(readError,
                                    std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (!refusal) break;
    } else {
      refusal = prepareRequest(*exchange, remote);
    }
    if (refusal) {
      co_await sendRefusal(socket, *refusal);
      co_await closeGracefully(socket);
      co_return;
    }

    const Request& request = exchange->request;
    bool keepAlive = parser.keep_alive();
    // A body the client waits to be asked for, or one too long to drop, ends
    // the connection; say so in the response.
    const bool expectsContinue = equalsIgnoreCase(request.headers.value("Expect"), "100-continue");
    if (!parser.is_done()) {
      auto length = parser.content_length_remaining();
      if (expectsContinue || (length && *length > kMaxDiscardBytes)) keepAlive = false;
    }

    ConnectionWriter writer(fd, request, keepAlive);
    co_await onPool(
        shared.pool,
        [&] {
          try {
            shared.handler(writer, request);
            writer.finish();
          } catch (const std::exception& e) {
            shell::logf("http: panic serving %s: %v", {remote, e.what()});
            writer.abandon();
          } catch (...) {
            shell::logf("http: panic serving %s: %v", {remote, "unknown exception"});
            writer.abandon();
          }
        },
        asio::use_awaitable);

    if (!writer.keepAlive()) {
      if (!writer.failed()) co_await closeGracefully(socket);
      break;
    }
    if (!parser.is_done() && !(co_await discardBody(socket, *buffer, *exchange))) {
      co_await closeGracefully(socket);
      break;
    }
    if (buffer->size() > 0) buffer->shrink_to_fit();
  }
  socket.close(ec);
}

}  // namespace http
