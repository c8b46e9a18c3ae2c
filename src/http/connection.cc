#include "http/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <cstring>
#include <array>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <memory>
#include <optional>
#include <tuple>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection_writer.h"
#include "http/date.h"
#include "http/output_queue.h"
#include "http/request_line.h"
#include "http/request_target.h"
#include "http/socket_send.h"
#include "http/status.h"
#include "shell/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// What a closing connection still reads from the client before the close.
constexpr std::size_t kDrainBytes = 256 * 1024;
// The most one read takes while the request line is still incomplete.
constexpr std::size_t kLineReadBytes = 4096;

// What the header fields of one request take from its exchange before they
// go to the heap.
constexpr std::size_t kFieldArenaBytes = 4096;
// A read buffer that grew past this is not kept for the next request.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

// Storage for the parser's fields, emptied for each request; what does not
// fit comes from the heap and goes back to it.
class FieldArena {
 public:
  void* allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t at = (used_ + alignment - 1) / alignment * alignment;
    if (alignment <= alignof(std::max_align_t) && at + bytes <= sizeof bytes_) {
      used_ = at + bytes;
      return bytes_ + at;
    }
    return ::operator new(bytes);
  }
  void deallocate(void* p) noexcept {
    auto* c = static_cast<char*>(p);
    if (c < bytes_ || c >= bytes_ + sizeof bytes_) ::operator delete(p);
  }
  void reset() { used_ = 0; }

 private:
  alignas(std::max_align_t) char bytes_[kFieldArenaBytes];
  std::size_t used_ = 0;
};

template <typename T>
struct ArenaAllocator {
  using value_type = T;
  explicit ArenaAllocator(FieldArena* a) noexcept : arena(a) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}
  T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t) noexcept { arena->deallocate(p); }
  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }
  FieldArena* arena;
};

// What one request is read and answered with: a parser made anew for it
// (Beast parsers are single-use), the request and the response's storage.
// It lives while the request is read, answered and its body dropped, and is
// then kept by the thread for its next request (takeExchange), so that its
// storage is reused rather than allocated again.
struct Exchange {
  using Parser = beast::http::request_parser<beast::http::buffer_body, ArenaAllocator<char>>;

  // Ready for a new request.
  void begin() {
    parser.reset();
    arena.reset();
    parser.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(&arena)));
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(boost::none);
    line = RequestLineCheck{};
    lineChecked = false;
  }

  FieldArena arena;  // before the parser, which gives its fields back to it
  std::optional<Parser> parser;
  RequestLineCheck line;
  bool lineChecked = false;  // the request line is whole and well formed
  Request request;
  ConnectionWriter::Scratch response;
};

// The exchange and read buffer each pool thread keeps for its next request.
thread_local std::unique_ptr<Exchange> tSpareExchange;
thread_local std::unique_ptr<beast::flat_buffer> tSpareBuffer;

std::unique_ptr<Exchange> takeExchange() {
  std::unique_ptr<Exchange> exchange = std::move(tSpareExchange);
  if (!exchange) exchange = std::make_unique<Exchange>();
  exchange->begin();
  return exchange;
}

void giveBack(std::unique_ptr<Exchange>& exchange) {
  if (exchange && !tSpareExchange) {
    exchange->parser.reset();
    tSpareExchange = std::move(exchange);
  }
  exchange.reset();
}

std::unique_ptr<beast::flat_buffer> takeBuffer() {
  std::unique_ptr<beast::flat_buffer> buffer = std::move(tSpareBuffer);
  if (!buffer) buffer = std::make_unique<beast::flat_buffer>();
  return buffer;
}

// `buffer` must hold no bytes that are still to be read.
void giveBack(std::unique_ptr<beast::flat_buffer>& buffer) {
  if (buffer && !tSpareBuffer) {
    buffer->clear();
    if (buffer->capacity() > kKeptBufferBytes) buffer->shrink_to_fit();
    tSpareBuffer = std::move(buffer);
  }
  buffer.reset();
}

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

// "ip:port" of a peer's address, "" for another family.
std::string formatPeer(const sockaddr* peer, socklen_t length) {
  sockaddr_storage address{};
  std::memcpy(&address, peer, std::min<std::size_t>(length, sizeof address));
  char text[INET6_ADDRSTRLEN] = {};
  if (length >= sizeof(sockaddr_in) && address.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (length >= sizeof(sockaddr_in6) && address.ss_family == AF_INET6) {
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

std::string peerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return formatPeer(reinterpret_cast<const sockaddr*>(&address), length);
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
  auto& message = exchange.parser->get();
  const unsigned version = message.version();
  // RFC 7230 section 2.6: any HTTP/1.x is answered as HTTP/1.1; other majors are not spoken.
  if (version / 10 != 1) return Refusal{505, ""};
  Request& request = exchange.request;
  request.headers.clear();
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
  request.method.assign(message.method_string());
  request.target.assign(message.target());
  if (!parseRequestTarget(request.method, request.target, request.path, request.rawQuery)) {
    return Refusal{400, "malformed request target"};
  }
  request.remoteAddress.assign(remote);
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

// The whole answer to a refused request.
std::string refusalResponse(const Refusal& refusal) {
  std::string body = refusalText(refusal);
  return "HTTP/1.1 " + std::to_string(refusal.status) + " " + std::string(reasonPhrase(refusal.status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Date: " + formatHttpDate(std::time(nullptr)) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A connected non-blocking socket as the parser reads it: a read that would
// wait fails with would_block instead.
class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    std::array<iovec, 8> parts{};
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < parts.size();
         ++it) {
      asio::mutable_buffer b = *it;
      parts[n++] = iovec{b.data(), b.size()};
    }
    ec = {};
    for (;;) {
      ssize_t got = ::readv(fd_, parts.data(), static_cast<int>(n));
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        ec = asio::error::eof;
      } else if (errno == EINTR) {
        continue;
      } else {
        ec = error_code(errno, boost::system::system_category());
      }
      return 0;
    }
  }

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

// One connection, owned by the pool. Whenever its socket is ready one pool
// thread reads, answers and advances it as far as it goes without waiting for
// the client, and hands it back to the pool. A response the client does not
// take at once waits in the connection's output queue, and the pool hands the
// connection back whenever its socket has room, until the queue is sent.
class Connection final : public Watched {
 public:
  Connection(int fd, ConnectionShared& shared, std::string remote)
      : fd_(fd), shared_(shared), count_(shared.open), remote_(std::move(remote)),
        waitingSince_(steadyNanoseconds()) {}
  ~Connection() override { ::close(fd_); }

  int descriptor() const override { return fd_; }
  Next onReady() override;
  Idleness idleness() const override;

 private:
  // kNext: a request is done and the next one may be read; kWait: nothing
  // more can be done until the client sends; kWaitWrite: until the socket
  // has room for the rest of a response; kClose: the connection is over.
  enum class Step { kNext, kWait, kWaitWrite, kClose };
  enum class Phase : std::uint8_t { kHeader, kSend, kBody, kDrain };

  Step advance();
  Step readRequestLine();
  Step readHeader();
  Step refuse(const Refusal& refusal);
  Step answer();
  Step sendQueued();
  Step afterResponse();
  Step discardBody();
  Step drain();
  Step beginClose();
  Step nextRequest();

  int fd() const { return fd_; }

  const int fd_;
  ConnectionShared& shared_;
  OpenCount count_;
  // Held only while a request is read, answered or its body dropped, or
  // while pipelined bytes wait in it: an idle connection has neither.
  std::unique_ptr<beast::flat_buffer> buffer_;
  std::unique_ptr<Exchange> exchange_;
  // The rest of the response being sent; empty between responses.
  OutputQueue queue_;
  std::string remote_;  // the peer's address, known from the start
  std::size_t discarded_ = 0;  // body bytes dropped, or bytes drained before the close
  Phase phase_ = Phase::kHeader;
  bool keepAlive_ = false;   // of the response in the queue
  bool bodyLeft_ = false;    // the request's body is still to be dropped after it
  bool answeredOne_ = false;
  // The client said it sends nothing after this request (Connection: close,
  // or HTTP/1.0 without keep-alive) and the request is whole.
  bool clientDone_ = false;
  // Closing with nothing more to come from the client: once nothing is left
  // to read, there is nothing for the close to reset.
  bool quietClose_ = false;
  std::int64_t waitingSince_;  // accepted, or the last response sent
};

Watched::Idleness Connection::idleness() const {
  // Between requests with nothing pending: an idle keep-alive connection.
  // Anything else that waits for the client (part of a head, nothing yet, a
  // body to drop, the close) does nothing the server owes it.
  const bool nothingPending = (!buffer_ || buffer_->size() == 0) && (!exchange_ || !exchange_->parser->got_some());
  if (phase_ == Phase::kHeader && nothingPending && answeredOne_) return {Idle::kBetweenRequests, waitingSince_};
  if (phase_ == Phase::kSend) return {Idle::kNo, waitingSince_};
  return {Idle::kPartRequest, waitingSince_};
}

Watched::Next Connection::onReady() {
  switch (advance()) {
    case Step::kClose: return Next::kEnd;
    case Step::kWaitWrite: return Next::kWrite;
    case Step::kNext:
    case Step::kWait: break;
  }
  // Between requests: nothing of a parser or a buffer stays with an idle
  // connection. A parser that has taken the start of a head (the request
  // line, say, with the buffer empty behind it) stays for the rest.
  if (phase_ == Phase::kHeader && buffer_ && buffer_->size() == 0 && (!exchange_ || !exchange_->parser->got_some())) {
    giveBack(buffer_);
    giveBack(exchange_);
  }
  return Next::kRead;
}

Connection::Step Connection::advance() {
  for (;;) {
    Step step;
    switch (phase_) {
      case Phase::kHeader: step = readHeader(); break;
      case Phase::kSend: step = sendQueued(); break;
      case Phase::kBody: step = discardBody(); break;
      case Phase::kDrain: step = drain(); break;
    }
    if (step != Step::kNext) return step;
  }
}

Connection::Step Connection::readRequestLine() {
  for (;;) {
    auto data = buffer_->cdata();
    switch (exchange_->line.advance(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
      case RequestLineCheck::Verdict::kWellFormed:
        exchange_->lineChecked = true;
        return Step::kNext;
      case RequestLineCheck::Verdict::kMalformed:
        return refuse(Refusal{400, ""});
      case RequestLineCheck::Verdict::kIncomplete:
        break;
    }
    if (buffer_->size() >= kMaxHeaderBytes) return refuse(Refusal{431, ""});
    auto space = buffer_->prepare(std::min(kLineReadBytes, kMaxHeaderBytes - buffer_->size()));
    ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      buffer_->commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kWait;
    return Step::kClose;  // the client went away before the request was whole: no answer
  }
}

Connection::Step Connection::readHeader() {
  if (!buffer_) buffer_ = takeBuffer();
  if (!exchange_) exchange_ = takeExchange();
  if (!exchange_->lineChecked) {
    if (Step step = readRequestLine(); step != Step::kNext) return step;
  }
  error_code ec;
  SocketReader reader(fd_);
  try {
    beast::http::read_header(reader, *buffer_, *exchange_->parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps a field's name and value lengths in 16 bits and throws for
    // a longer one, however far below the header limit the whole block is.
    return refuse(Refusal{431, ""});
  }
  if (wouldBlock(ec)) return Step::kWait;
  std::optional<Refusal> refusal;
  if (ec) {
    auto data = buffer_->cdata();
    refusal = refusalForReadError(ec, std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!refusal) return Step::kClose;
  } else {
    refusal = prepareRequest(*exchange_, remote_);
  }
  if (refusal) return refuse(*refusal);
  return answer();
}

// Answers a request the server does not serve, and closes.
Connection::Step Connection::refuse(const Refusal& refusal) {
  clientDone_ = false;
  giveBack(exchange_);
  buffer_.reset();  // may hold bytes never to be read
  queue_.append(refusalResponse(refusal));
  keepAlive_ = false;
  bodyLeft_ = false;
  phase_ = Phase::kSend;
  return sendQueued();
}

Connection::Step Connection::answer() {
  auto& parser = *exchange_->parser;
  const Request& request = exchange_->request;
  bool keepAlive = parser.keep_alive();
  // A body the client waits to be asked for, or one too long to drop, ends
  // the connection; say so in the response.
  const bool expectsContinue = equalsIgnoreCase(request.headers.value("Expect"), "100-continue");
  if (!parser.is_done()) {
    auto length = parser.content_length_remaining();
    if (expectsContinue || (length && *length > kMaxDiscardBytes)) keepAlive = false;
  }

  {
    ConnectionWriter writer(fd(), request, keepAlive, queue_, exchange_->response,
                            shared_.open.load(std::memory_order_relaxed));
    try {
      shared_.handler(writer, request);
      writer.finish();
    } catch (const std::exception& e) {
      shell::logf("http: panic serving %s: %v", {remote_, e.what()});
      writer.abandon();
    } catch (...) {
      shell::logf("http: panic serving %s: %v", {remote_, "unknown exception"});
      writer.abandon();
    }
    if (writer.failed()) return Step::kClose;
    keepAlive_ = writer.keepAlive();
  }
  bodyLeft_ = !parser.is_done();
  clientDone_ = !parser.keep_alive() && !bodyLeft_;
  // While the rest goes out, the connection keeps only what it needs after it.
  if (!bodyLeft_ || !keepAlive_) giveBack(exchange_);
  if (buffer_ && buffer_->size() == 0 && !bodyLeft_) giveBack(buffer_);
  phase_ = Phase::kSend;
  return sendQueued();
}

Connection::Step Connection::sendQueued() {
  switch (queue_.sendSome(fd_)) {
    case OutputQueue::Progress::kBlocked: return Step::kWaitWrite;
    case OutputQueue::Progress::kFailed: return Step::kClose;  // the body cannot be completed
    case OutputQueue::Progress::kDone: break;
  }
  return afterResponse();
}

// The response is sent: the connection closes, drops the rest of the
// request's body, or goes on with the next request.
Connection::Step Connection::afterResponse() {
  answeredOne_ = true;
  waitingSince_ = steadyNanoseconds();
  if (!keepAlive_) return beginClose();
  if (!buffer_) buffer_ = takeBuffer();
  if (bodyLeft_) {
    phase_ = Phase::kBody;
    discarded_ = 0;
    return discardBody();
  }
  phase_ = Phase::kHeader;
  giveBack(exchange_);
  return nextRequest();
}

// After a request: pipelined bytes are read on at once; otherwise the pool
// notices the next request (which may already be there) without a read that
// finds nothing.
Connection::Step Connection::nextRequest() {
  return buffer_->size() > 0 ? Step::kNext : Step::kWait;
}

// Reads and drops the rest of the body; a body too long, or a failed read, closes the connection.
Connection::Step Connection::discardBody() {
  auto& parser = *exchange_->parser;
  if (auto length = parser.content_length_remaining(); length && *length > kMaxDiscardBytes) {
    return beginClose();
  }
  char scratch[16 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    error_code ec;
    SocketReader reader(fd_);
    beast::http::read(reader, *buffer_, parser, ec);
    discarded_ += sizeof scratch - parser.get().body().size;
    if (ec == beast::http::error::need_buffer) ec = {};
    if (wouldBlock(ec)) return Step::kWait;
    if (ec) return beginClose();
    if (discarded_ > kMaxDiscardBytes) return beginClose();
  }
  giveBack(exchange_);
  phase_ = Phase::kHeader;
  if (buffer_->size() > 0) buffer_->shrink_to_fit();
  return nextRequest();
}

// Closes after an answer: the sending side first, then whatever the client
// still sends (up to a bound) is read, so that the close does not reset the
// connection and destroy the answer on its way. A client that said it sends
// nothing more, with nothing of it left unread, is not waited for.
Connection::Step Connection::beginClose() {
  ::shutdown(fd_, SHUT_WR);
  quietClose_ = clientDone_ && (!buffer_ || buffer_->size() == 0);
  giveBack(exchange_);
  buffer_.reset();  // may hold bytes never to be read
  phase_ = Phase::kDrain;
  discarded_ = 0;
  return drain();
}

Connection::Step Connection::drain() {
  char scratch[4096];
  while (discarded_ < kDrainBytes) {
    ssize_t n = ::recv(fd(), scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return quietClose_ ? Step::kClose : Step::kWait;
    if (n <= 0) break;
    quietClose_ = false;  // it sends after all: wait for its end
    discarded_ += static_cast<std::size_t>(n);
  }
  return Step::kClose;
}

}  // namespace

void startConnection(int fd, ConnectionShared& shared) {
  // Responses leave in few, whole writes; Nagle's algorithm would only hold
  // back the last piece of each until the peer's delayed ACK.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Neither reads nor writes wait.
  int flags = ::fcntl(fd, F_GETFL);
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  shared.pool.watch(std::make_unique<Connection>(fd, shared, peerAddress(fd)));
}

std::unique_ptr<Watched> acceptedConnection(int fd, const sockaddr* peer, socklen_t peerLength,
                                            ConnectionShared& shared) {
  return std::make_unique<Connection>(fd, shared, formatPeer(peer, peerLength));
}

}  // namespace http
