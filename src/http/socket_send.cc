#include "http/socket_send.h"

#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace http {
namespace {

// sendfile(2) moves at most this much per call on Linux.
constexpr std::int64_t kMaxSendfileChunk = 0x7ffff000;

// The pause of a sender whose socket is writable but takes nothing.
constexpr std::chrono::milliseconds kFirstStallPause{1};
constexpr std::chrono::milliseconds kLastStallPause{100};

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

SendResult sendNow(int socket, std::span<iovec> parts, int extraFlags) {
  SendResult result;
  std::size_t first = 0;
  while (first < parts.size()) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr message{};
    message.msg_iov = &parts[first];
    message.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT | extraFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        result.blocked = true;
      } else {
        result.error = errnoText(errno);
      }
      return result;
    }
    result.sent += n;
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (left > 0) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return result;
}

SendResult sendFileNow(int socket, int file, std::int64_t offset, std::int64_t length) {
  SendResult result;
  off_t position = offset;
  while (result.sent < length) {
    auto chunk = static_cast<std::size_t>(std::min(length - result.sent, kMaxSendfileChunk));
    ssize_t n = ::sendfile(socket, file, &position, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        result.blocked = true;
        return result;
      }
      int error = errno;
      if (error == EPIPE) consumeSigpipe();
      result.error = errnoText(error);
      return result;
    }
    if (n == 0) {
      result.ended = true;
      return result;
    }
    result.sent += n;
  }
  return result;
}

void limitUnsentBytes(int socket) {
  ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kFileUnsentBytes, sizeof kFileUnsentBytes);
}

bool writableNow(int socket) {
  pollfd p{socket, POLLOUT, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

void waitForRoom(int socket, bool stalled) {
  thread_local std::chrono::milliseconds pause{0};
  if (!stalled) {
    pause = std::chrono::milliseconds(0);
    pollfd p{socket, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  pause = pause.count() == 0 ? kFirstStallPause : std::min(pause * 2, kLastStallPause);
  std::this_thread::sleep_for(pause);
}

}  // namespace http
