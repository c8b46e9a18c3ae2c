// Arbitrary bytes from a client on one connection: whatever arrives, the
// connection ends once the client has sent everything and closed its side,
// without a crash or a leak. Then the first line of the input, cut at every
// length and extended by every prefix of a version, as the request line of a
// complete head: each is answered while the client holds the connection open.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "http/connection.h"
#include "http/handler_pool.h"

namespace {

// Request lines are tried up to this many bytes of the input.
constexpr std::size_t kMaxLine = 64;
// A head that is complete is answered within milliseconds; this bound only
// tells a hang from a machine so loaded that the pool's threads wait seconds
// for a processor. The run's per-input timeout (-timeout in the Makefile) is
// longer still, so a hang is reported here, with its head.
constexpr int kAnswerMilliseconds = 30000;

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

void waitUntilClosed() {
  while (shared().open.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void sendAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void rawBytes(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  const int client = fds[0];
  std::thread writer([&] {
    sendAllBytes(client, std::string_view(reinterpret_cast<const char*>(data), size));
    ::shutdown(client, SHUT_WR);
  });
  std::thread reader([&] {
    char buffer[65536];
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
  });
  // The connection lives on the pool's threads until it has closed.
  http::startConnection(fds[1], shared());
  waitUntilClosed();
  writer.join();
  reader.join();
  ::close(client);
}

// Says which head went unanswered, and how, then stops the fuzzer there.
[[noreturn]] void unanswered(const char* how, const std::string& head, const std::string& received) {
  std::fprintf(stderr, "%s: head of %zu bytes, %zu bytes received\n", how, head.size(), received.size());
  for (unsigned char c : head) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  if (std::getenv("FUZZ_HOLD_ON_HANG") != nullptr) ::sleep(600);  // time to attach a debugger
  __builtin_trap();
}

// Sends `head` and keeps the connection open: the head of an answer must come.
void answeredWhileHeldOpen(const std::string& head) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  const int client = fds[0];
  http::startConnection(fds[1], shared());
  sendAllBytes(client, head);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMilliseconds);
  while (received.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{client, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      unanswered("no answer", head, received);
    }
    char buffer[4096];
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) unanswered("closed without an answer", head, received);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  if (!received.starts_with("HTTP/1.1 ")) unanswered("not an answer", head, received);
  ::close(client);
  waitUntilClosed();
}

void requestLinesAroundTheTarget(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view line = input.substr(0, std::min({input.find('\r'), input.find('\n'), kMaxLine}));
  const std::string rest = "\r\nHost: f\r\n\r\n";
  for (std::size_t n = 0; n <= line.size(); ++n) answeredWhileHeldOpen(std::string(line.substr(0, n)) + rest);
  constexpr std::string_view kVersion = " HTTP/1.1 ";
  for (std::size_t n = 1; n <= kVersion.size(); ++n) {
    answeredWhileHeldOpen(std::string(line) + std::string(kVersion.substr(0, n)) + rest);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rawBytes(data, size);
  requestLinesAroundTheTarget(data, size);
  return 0;
}
