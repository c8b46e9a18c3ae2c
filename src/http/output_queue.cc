/*
 * Holds the unsent rest of a response as segments of copied bytes, file ranges or sealed ranges,
 * and sends them strictly in order. The append methods add at the back; sendSome works from next_,
 * records how far each segment got, and pops it once it is sent in full, so a blocked call can
 * simply be repeated later. Each change to the segments also adjusts held_, bytes_ and the
 * process-wide total, which must stay in step. The queue takes no lock of its own; only the
 * process-wide counters are atomic.
 */
#include "http/output_queue.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include "http/socket_send.h"

namespace http {
namespace {

// Byte segments gathered into one sendmsg(2).
constexpr std::size_t kGather = 16;

}  // namespace

std::atomic<std::size_t> OutputQueue::everywhere_{0};
std::atomic<std::size_t> QueuedFile::open_{0};

QueuedFile::QueuedFile(int fd) : fd_(fd) { open_.fetch_add(1, std::memory_order_relaxed); }

QueuedFile::~QueuedFile() {
  ::close(fd_);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

OutputQueue::~OutputQueue() { clear(); }

void OutputQueue::clear() {
  // Must come before bytes_ is zeroed, or the process-wide total would keep counting the dropped
  // bytes.
  everywhere_.fetch_sub(bytes_, std::memory_order_relaxed);
  held_ = 0;
  bytes_ = 0;
  segments_.clear();
  next_ = 0;
}

void OutputQueue::append(std::string_view bytes) {
  if (bytes.empty()) return;
  Segment s;
  s.bytes.assign(bytes);
  held_ += bytes.size();
  bytes_ += bytes.size();
  everywhere_.fetch_add(bytes.size(), std::memory_order_relaxed);
  segments_.push_back(std::move(s));
}

void OutputQueue::appendFile(std::shared_ptr<const QueuedFile> file, std::int64_t offset, std::int64_t length) {
  if (length <= 0) return;
  Segment s;
  s.file = std::move(file);
  s.offset = offset;
  s.length = length;
  // A range counts towards held_ only; bytes_ and the process-wide total cover copied bytes.
  held_ += kFileRangeCost;
  segments_.push_back(std::move(s));
}

void OutputQueue::appendSealed(std::shared_ptr<const SealedBytes> bytes, std::size_t offset, std::size_t length) {
  if (length == 0) return;
  Segment s;
  s.sealed = std::move(bytes);
  s.offset = static_cast<std::int64_t>(offset);
  s.length = static_cast<std::int64_t>(length);
  held_ += kFileRangeCost;
  segments_.push_back(std::move(s));
}

std::size_t OutputQueue::costOf(const Segment& s) { return s.file || s.sealed ? kFileRangeCost : s.bytes.size(); }

void OutputQueue::popFront() {
  Segment& s = segments_[next_];
  // Subtracts the whole segment, as append added it, so a partly sent one counts in full until it
  // is popped. The sizes are read before the reset below, which also drops the reference to a file
  // or sealed bytes.
  held_ -= costOf(s);
  bytes_ -= s.bytes.size();
  everywhere_.fetch_sub(s.bytes.size(), std::memory_order_relaxed);
  s = Segment{};
  // Sent segments stay as empty entries in front of next_ until the last one is done; then the
  // vector is emptied and indexing starts again at 0.
  if (++next_ == segments_.size()) {
    segments_.clear();
    next_ = 0;
  }
}

OutputQueue::Progress OutputQueue::sendSome(int socket) {
  while (!empty()) {
    Segment& front = segments_[next_];
    if (front.file) {
      SendResult r = sendFileNow(socket, front.file->fd(), front.offset, front.length);
      // Progress is recorded before the outcome is looked at, so that after kBlocked the next call
      // resumes at the right byte.
      front.offset += r.sent;
      front.length -= r.sent;
      if (!r.error.empty() || r.ended) return Progress::kFailed;
      if (r.blocked) return Progress::kBlocked;
      popFront();
      continue;
    }
    if (front.sealed) {
      SendResult r = sendSealedNow(socket, *front.sealed, static_cast<std::size_t>(front.offset),
                                   static_cast<std::size_t>(front.length), next_ + 1 < segments_.size());
      front.offset += r.sent;
      front.length -= r.sent;
      if (!r.error.empty()) return Progress::kFailed;
      if (r.blocked) return Progress::kBlocked;
      popFront();
      continue;
    }
    std::array<iovec, kGather> parts{};
    std::size_t n = 0;
    // Gathering stops at the first file or sealed range, which has to go out in its turn.
    for (std::size_t i = next_; i < segments_.size() && n < kGather && !segments_[i].file && !segments_[i].sealed;
         ++i) {
      Segment& s = segments_[i];
      parts[n++] = iovec{s.bytes.data() + s.sentBytes, s.bytes.size() - s.sentBytes};
    }
    SendResult r = sendNow(socket, std::span(parts.data(), n));
    auto sent = static_cast<std::size_t>(r.sent);
    // Spreads the count over the gathered segments. With 100 and 50 bytes queued and 120 sent, the
    // first is popped and the second gets sentBytes 20, leaving 30 for the next send.
    while (sent > 0) {
      Segment& s = segments_[next_];
      const std::size_t left = s.bytes.size() - s.sentBytes;
      if (sent < left) {
        s.sentBytes += sent;
        break;
      }
      sent -= left;
      popFront();
    }
    if (!r.error.empty()) return Progress::kFailed;
    if (r.blocked) return Progress::kBlocked;
  }
  return Progress::kDone;
}

}  // namespace http
