#include "http/socket_send.h"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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

// What a pipe holds at most for sendSealedNow: as much of the bytes as one
// vmsplice(2) takes.
constexpr int kSealedPipeBytes = 512 * 1024;
// Empty pipes kept for the next calls, about as many as send at once.
constexpr std::size_t kIdlePipes = 16;

// Set once the kernel refused to splice (a kernel or sandbox without it):
// from then on sealed bytes are copied.
std::atomic<bool> spliceRefused{false};

std::atomic<std::uint64_t> splicedBytes{0};

struct SplicePipe {
  int readEnd = -1;
  int writeEnd = -1;
  std::size_t capacity = 0;

  [[nodiscard]] bool isOpen() const { return readEnd >= 0; }

  void close() {
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
    readEnd = writeEnd = -1;
  }

  // Drops `left` bytes the socket did not take, so the pipe is empty for the
  // next call; a pipe that cannot be emptied is closed.
  void discard(std::size_t left) {
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    while (left > 0 && devNull >= 0) {
      ssize_t n = ::splice(readEnd, nullptr, devNull, nullptr, left, SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    if (left > 0) close();
  }
};

// The pipes page references go through. A call takes one and gives it back
// empty, so the process holds as many as send at that moment and a few idle
// ones, not one for every thread that ever sent: each is two descriptors and
// a share of the user's pipe quota.
class SplicePipes {
 public:
  // An empty pipe, or a closed one when none can be made (out of descriptors).
  SplicePipe take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        SplicePipe pipe = idle_.back();
        idle_.pop_back();
        return pipe;
      }
    }
    SplicePipe pipe;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return pipe;
    pipe.readEnd = ends[0];
    pipe.writeEnd = ends[1];
    // A larger pipe moves a page in fewer calls; the default is kept where
    // the system allows no more.
    (void)::fcntl(pipe.writeEnd, F_SETPIPE_SZ, kSealedPipeBytes);
    int size = ::fcntl(pipe.writeEnd, F_GETPIPE_SZ);
    pipe.capacity = size > 0 ? static_cast<std::size_t>(size) : 4096;
    return pipe;
  }

  void giveBack(SplicePipe pipe) {
    if (!pipe.isOpen()) return;
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kIdlePipes) {
        idle_.push_back(pipe);
        return;
      }
    }
    pipe.close();
  }

 private:
  std::mutex mutex_;
  std::vector<SplicePipe> idle_;
};

// Made once and never destroyed: threads may still send while the process exits.
SplicePipes& splicePipes() {
  static SplicePipes* pipes = new SplicePipes();
  return *pipes;
}

// A pipe for the length of one call.
class PipeLease {
 public:
  PipeLease() : pipe_(splicePipes().take()) {}
  ~PipeLease() { splicePipes().giveBack(pipe_); }
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  SplicePipe& operator*() { return pipe_; }
  SplicePipe* operator->() { return &pipe_; }

 private:
  SplicePipe pipe_;
};

bool refusesSplice(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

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

SendResult sendSealedNow(int socket, const SealedBytes& sealed, std::size_t offset, std::size_t length,
                         bool more) {
  const std::string_view bytes = sealed.view().substr(offset, length);
  SendResult result;
  auto copyRest = [&] {
    iovec rest{const_cast<char*>(bytes.data()) + result.sent, bytes.size() - static_cast<std::size_t>(result.sent)};
    SendResult copied = sendNow(socket, std::span(&rest, 1), more ? MSG_MORE : 0);
    copied.sent += result.sent;
    return copied;
  };
  if (bytes.empty()) return result;
  if (!sealed.byReference() || spliceRefused.load(std::memory_order_relaxed)) return copyRest();
  PipeLease pipe;
  if (!pipe->isOpen()) return copyRest();
  while (static_cast<std::size_t>(result.sent) < bytes.size()) {
    const auto done = static_cast<std::size_t>(result.sent);
    iovec span{const_cast<char*>(bytes.data()) + done, std::min(bytes.size() - done, pipe->capacity)};
    ssize_t taken = ::vmsplice(pipe->writeEnd, &span, 1, SPLICE_F_NONBLOCK);
    if (taken < 0) {
      if (errno == EINTR) continue;
      if (refusesSplice(errno)) spliceRefused.store(true, std::memory_order_relaxed);
      pipe->close();
      return copyRest();
    }
    auto inPipe = static_cast<std::size_t>(taken);
    while (inPipe > 0) {
      const bool last = done + static_cast<std::size_t>(taken) == bytes.size();
      const unsigned flags = SPLICE_F_NONBLOCK | (!last || more ? SPLICE_F_MORE : 0);
      ssize_t n = ::splice(pipe->readEnd, nullptr, socket, nullptr, inPipe, flags);
      if (n > 0) {
        result.sent += n;
        inPipe -= static_cast<std::size_t>(n);
        splicedBytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const int error = n < 0 ? errno : EPIPE;
      pipe->discard(inPipe);
      if (error == EAGAIN || error == EWOULDBLOCK) {
        result.blocked = true;
        return result;
      }
      if (refusesSplice(error)) {
        spliceRefused.store(true, std::memory_order_relaxed);
        return copyRest();
      }
      if (error == EPIPE) consumeSigpipe();
      result.error = errnoText(error);
      return result;
    }
  }
  return result;
}

std::uint64_t bytesSentByReference() { return splicedBytes.load(std::memory_order_relaxed); }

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
