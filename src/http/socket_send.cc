#include "http/socket_send.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace http {
namespace {

// sendfile(2) moves at most this much per call on Linux.
constexpr std::int64_t kMaxSendfileChunk = 0x7ffff000;

void waitWritable(int socket) {
  pollfd p{socket, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Takes the SIGPIPE that a write to a closed peer raised on this thread, if
// the thread blocks it (handler threads do); otherwise SIGPIPE is not pending.
void consumeSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
}

std::string errnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

std::expected<void, std::string> sendAll(int socket, std::span<iovec> parts) {
  std::size_t first = 0;
  while (first < parts.size()) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr message{};
    message.msg_iov = &parts[first];
    message.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable(socket);
        continue;
      }
      return std::unexpected(errnoText(errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (left > 0) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

SendFileResult sendFileAll(int socket, int file, std::int64_t offset, std::int64_t length) {
  SendFileResult result;
  off_t position = offset;
  while (result.sent < length) {
    auto chunk = static_cast<std::size_t>(std::min(length - result.sent, kMaxSendfileChunk));
    ssize_t n = ::sendfile(socket, file, &position, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable(socket);
        continue;
      }
      int error = errno;
      if (error == EPIPE) consumeSigpipe();
      result.error = errnoText(error);
      return result;
    }
    if (n == 0) break;  // the file ended early
    result.sent += n;
  }
  return result;
}

}  // namespace http
