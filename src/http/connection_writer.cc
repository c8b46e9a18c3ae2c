/*
 * Turns a handler's header fields, writes and file ranges into one HTTP/1 response on a
 * non-blocking socket. Output gathers in `held_` until it outgrows the hold limit or finish() is
 * called; commit() then fixes the framing once and serializes the header into `head_`, and flush()
 * or one of the sealed and file paths sends both ahead of new body bytes. Bytes go to the socket
 * only while the queue is empty and otherwise line up behind it, so the response keeps its order.
 * The first failure is final: fail() drops everything unsent, and later calls do nothing more.
 */
#include "http/connection_writer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "http/date.h"
#include "http/sniff.h"
#include "http/socket_send.h"
#include "http/status.h"
#include "shell/log.h"

namespace http {
namespace {

// The Date of every response; formatted once a second per thread, into
// storage that needs no allocation and no clean-up when the thread ends.
std::string_view httpDateNow() {
  struct Cache {
    std::time_t second = -1;
    std::size_t length = 0;
    char text[40] = {};
  };
  // The returned view points into this thread's cache, so it holds good only until a later call on
  // the same thread reformats the text. The caller copies it into the header at once.
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::string text = formatHttpDate(now);
    cache.length = std::min(text.size(), sizeof cache.text);
    std::memcpy(cache.text, text.data(), cache.length);
    cache.second = now;
  }
  return std::string_view(cache.text, cache.length);
}

// The whole text must be one non-negative decimal number. "12x", "+5" and " 5" are refused because
// parsing must start at the first character and end at the last; "-5" fails the sign check, and a
// value past 64 bits comes back as a range error.
std::optional<std::int64_t> parseLength(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// RFC 7230 section 3.2.6: a field name is a token.
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating zero of its string, so a zero byte would pass as a token
    // character without the separate test.
    if (!ok || c == 0) return false;
  }
  return true;
}

// Compares whole comma-separated items, ignoring case and surrounding blanks: "keep-alive, Close"
// contains "close", while "closed" does not.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Each CR or LF in the value becomes a space, so one call yields exactly one header line.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // A line break in a value would end the field and start another one.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

iovec piece(std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

// The size line of a chunk, in hexadecimal as chunked coding requires: 4096 gives "1000" and a
// line break. The buffer has room for the 16 digits a 64-bit size can need.
std::string chunkSize(std::size_t size) {
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, size, 16);
  std::string out(buffer, end);
  out.append("\r\n");
  return out;
}

}  // namespace

// Headers and buffers are references into `scratch`, so two writers must not use one scratch at
// the same time. Clearing them here removes what the previous response left. The connection count
// is raised to at least 1 because writeSealed() multiplies by it.
ConnectionWriter::ConnectionWriter(int socket, const Request& request, bool keepAlive, OutputQueue& queue,
                                   Scratch& scratch, std::int64_t openConnections)
    : socket_(socket),
      queue_(queue),
      request_(request),
      http11_(request.versionMajor == 1 && request.versionMinor >= 1),
      headers_(scratch.headers),
      sent_(scratch.sent),
      held_(scratch.held),
      head_(scratch.head),
      closeAfter_(!keepAlive),
      openConnections_(std::max<std::int64_t>(openConnections, 1)) {
  headers_.clear();
  sent_.clear();
  held_.clear();
  head_.clear();
}

void ConnectionWriter::writeHeader(int status) {
  // The first status wins; later calls are ignored, including the implicit 200 of a first write.
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    shell::logf("http: invalid status code %v", {std::to_string(status)});
    status = 500;
  }
  status_ = status;
  // The fields are copied here, so what the handler changes in header() afterwards has no effect
  // on this response.
  sent_ = headers_;
  if (auto length = sent_.get("Content-Length")) {
    if (auto value = parseLength(*length)) {
      declaredLength_ = *value;
    } else {
      // With the bad field removed and `declaredLength_` still -1, commit() picks the framing as
      // if the handler had given no length.
      shell::logf("http: invalid Content-Length of %s", {*length});
      sent_.remove("Content-Length");
    }
  }
}

// Returns false so that callers can write `return fail()`. Emptying the queue as well as both
// buffers matters: bytes sent after a gap would be read by the client as part of the response.
bool ConnectionWriter::fail() {
  failed_ = true;
  closeAfter_ = true;
  held_.clear();
  head_.clear();
  queue_.clear();
  return false;
}

bool ConnectionWriter::keepWithinBounds() {
  // Past its own bound, or holding bytes while all queues together hold too many.
  auto tooMuch = [&] {
    return queue_.heldBytes() > kMaxHeldBytes ||
           (queue_.bytesHeld() > 0 && OutputQueue::bytesHeldEverywhere() > kHeldBudget);
  };
  while (tooMuch()) {
    const std::size_t before = queue_.heldBytes();
    switch (queue_.sendSome(socket_)) {
      case OutputQueue::Progress::kFailed: return fail();
      case OutputQueue::Progress::kDone: return true;
      case OutputQueue::Progress::kBlocked: break;
    }
    // Any progress leads to a new check of the bounds before waiting; the thread waits only when a
    // pass freed nothing.
    if (queue_.heldBytes() < before) continue;
    waitForRoom(socket_, writableNow(socket_));
  }
  return true;
}

bool ConnectionWriter::send(std::span<iovec> parts, int sendFlags) {
  if (failed_) return false;
  // Older bytes must leave first. If some are still queued after this attempt, the socket is
  // skipped and all of `parts` is appended behind them.
  if (!queue_.empty() && queue_.sendSome(socket_) == OutputQueue::Progress::kFailed) return fail();
  if (queue_.empty()) {
    SendResult sent = sendNow(socket_, parts, sendFlags);
    if (!sent.error.empty()) return fail();
  }
  // Relies on sendNow() having cut `parts` down to what the socket did not take; whatever length
  // remains in each piece is queued.
  for (const iovec& part : parts) {
    if (part.iov_len > 0) queue_.append(std::string_view(static_cast<const char*>(part.iov_base), part.iov_len));
  }
  return keepWithinBounds();
}

bool ConnectionWriter::sendSealed(const std::shared_ptr<const SealedBytes>& bytes) {
  if (failed_) return false;
  if (!queue_.empty() && queue_.sendSome(socket_) == OutputQueue::Progress::kFailed) return fail();
  std::size_t sent = 0;
  if (queue_.empty()) {
    SendResult r = sendSealedNow(socket_, *bytes, 0, bytes->size(), false);
    if (!r.error.empty()) return fail();
    sent = static_cast<std::size_t>(r.sent);
  }
  // What the client has not taken waits as a reference: no copy, and no
  // thread held for a large page.
  queue_.appendSealed(bytes, sent, bytes->size() - sent);
  return keepWithinBounds();
}

std::shared_ptr<const QueuedFile> ConnectionWriter::queuedFile(int fd, const struct stat& st) {
  // A range from the same file as the last one shares its descriptor, recognised by device and
  // inode. A zeroed status has inode 0 and never matches, so a descriptor that is not a regular
  // file gets a fresh duplicate each time.
  if (lastFile_ && st.st_ino != 0 && st.st_dev == lastDevice_ && st.st_ino == lastInode_) return lastFile_;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  lastFile_ = std::make_shared<const QueuedFile>(copy);
  lastDevice_ = st.st_dev;
  lastInode_ = st.st_ino;
  return lastFile_;
}

std::expected<std::int64_t, std::string> ConnectionWriter::sendFileBody(int fd, const struct stat& st,
                                                                       std::int64_t offset, std::int64_t length) {
  std::int64_t done = 0;
  for (;;) {
    if (!queue_.empty() && queue_.sendSome(socket_) == OutputQueue::Progress::kFailed) {
      fail();
      return std::unexpected(std::string("connection closed"));
    }
    if (queue_.empty()) {
      SendResult r = sendFileNow(socket_, fd, offset + done, length - done);
      done += r.sent;
      if (!r.error.empty()) {
        fail();
        return std::unexpected(r.error);
      }
      // `ended` means the file gave out before the range did; the caller sees this as a count
      // below `length`.
      if (r.ended || done == length) return done;
    }
    // The client is not taking it as fast: the rest waits in the queue,
    // reading from a descriptor of its own, since the caller closes `fd`.
    if (auto file = queuedFile(fd, st)) {
      // The range resumes where direct sending stopped: with 300000 of 1000000 bytes sent, the
      // last 700000 are queued from `offset` + 300000. The result is the full length, since queued
      // bytes count as sent.
      queue_.appendFile(std::move(file), offset + done, length - done);
      return length;
    }
    // No descriptor to spare: this thread waits for the client.
    waitForRoom(socket_, writableNow(socket_));
  }
}

// Bytes under a content coding would reveal the type of the encoded form, not of the content, so
// they are not sniffed.
bool ConnectionWriter::sniffWanted() const {
  return statusAllowsBody(status_) && !sent_.has("Content-Type") && !sent_.has("Content-Encoding") &&
         !sent_.has("Transfer-Encoding");
}

void ConnectionWriter::commit(bool complete, std::string_view sniffBytes) {
  committed_ = true;
  Headers& h = sent_;
  const bool bodyAllowed = statusAllowsBody(status_);
  const bool head = request_.isHead();
  if (!h.has("Date")) h.set("Date", httpDateNow());
  // Must come before Transfer-Encoding is removed below, because sniffWanted() looks at whether
  // the handler set that field.
  if (!sniffBytes.empty() && sniffWanted()) h.set("Content-Type", sniffContentType(sniffBytes));
  h.remove("Transfer-Encoding");  // the framing is the server's
  if (!bodyAllowed) {
    framing_ = Framing::kNone;
    // RFC 7230 section 3.3.2: no Content-Length in 1xx and 204 responses; a
    // 304 may repeat the one the handler knows, but none is made up.
    if (status_ < 200 || status_ == 204) h.remove("Content-Length");
  } else if (declaredLength_ >= 0) {
    framing_ = head ? Framing::kNone : Framing::kLength;
  } else if (complete) {
    // The whole body is in `held_`, so its size is the exact length. A HEAD response announces the
    // same length but carries no body.
    declaredLength_ = static_cast<std::int64_t>(held_.size());
    h.set("Content-Length", std::to_string(held_.size()));
    framing_ = head ? Framing::kNone : Framing::kLength;
  } else if (head) {
    framing_ = Framing::kNone;
  } else if (http11_) {
    h.set("Transfer-Encoding", "chunked");
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kClose;  // RFC 7230 section 3.3.3, rule 7
    closeAfter_ = true;
  }
  if (hasToken(h.value("Connection"), "close")) closeAfter_ = true;
  if (closeAfter_) {
    // Closing is the default in HTTP/1.0, so such a client gets the field only where the handler's
    // own value has to be replaced. Keeping the connection open is the exception there and must be
    // stated, as the next branch does.
    if (http11_ || h.has("Connection")) h.set("Connection", "close");
  } else if (!http11_) {
    h.set("Connection", "keep-alive");
  }

  head_.reserve(256);
  head_.append("HTTP/1.1 ");
  head_.append(std::to_string(status_));
  head_.push_back(' ');
  std::string_view reason = reasonPhrase(status_);
  // A code without a known phrase still gets some text: if 799 has none, the line reads "HTTP/1.1
  // 799 status code 799".
  if (reason.empty()) {
    head_.append("status code ");
    head_.append(std::to_string(status_));
  } else {
    head_.append(reason);
  }
  head_.append("\r\n");
  for (const auto& [name, value] : h.fields()) {
    // A field whose name is not a token is left out of the header without an error.
    if (isToken(name)) appendField(head_, name, value);
  }
  head_.append("\r\n");
}

bool ConnectionWriter::flush(std::string_view more, bool last, int sendFlags) {
  if (failed_) return false;
  // Six is the most that can be needed: header, size line, held output, new data, chunk end and
  // last chunk.
  std::array<iovec, 6> parts{};
  std::size_t n = 0;
  parts[n++] = piece(head_);
  std::string sizeLine;
  if (framing_ == Framing::kChunked) {
    std::size_t size = held_.size() + more.size();
    // A chunk of size zero would end the body, so an empty flush writes no chunk. Otherwise held
    // and new bytes share one: 4096 held plus 904 new are announced as "1388", which is 5000.
    if (size > 0) {
      sizeLine = chunkSize(size);
      parts[n++] = piece(sizeLine);
      parts[n++] = piece(held_);
      parts[n++] = piece(more);
      parts[n++] = piece("\r\n");
    }
    if (last) parts[n++] = piece("0\r\n\r\n");
  } else if (framing_ != Framing::kNone) {
    parts[n++] = piece(held_);
    parts[n++] = piece(more);
  }
  const bool sent = send(std::span(parts.data(), n), sendFlags);
  head_.clear();
  held_.clear();
  return sent;
}

void ConnectionWriter::commitBefore(std::string_view data) {
  std::string sniffBytes = held_.substr(0, kSniffLength);
  sniffBytes.append(data.substr(0, kSniffLength - sniffBytes.size()));
  commit(false, sniffBytes);
}

bool ConnectionWriter::write(std::string_view data) {
  if (failed_) return false;
  if (status_ == 0) writeHeader(200);
  if (!statusAllowsBody(status_)) return true;  // nothing of it may be sent
  bool overflow = false;
  // Only what fits the declared length is taken, and the handler is told by a false result. With
  // 10 declared and 8 written, a write of 5 passes on 2 bytes and returns false, though the
  // connection has not failed.
  if (declaredLength_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declaredLength_) {
    data = data.substr(0, static_cast<std::size_t>(declaredLength_ - written_));
    overflow = true;
  }
  written_ += static_cast<std::int64_t>(data.size());
  if (!committed_) {
    // The limit is inclusive: with 4000 bytes held, 96 more are still held, while 97 commit the
    // header.
    if (held_.size() + data.size() <= kHoldBytes) {
      held_.append(data);
      return !overflow;
    }
    commitBefore(data);
  }
  // No body goes out, as for HEAD, so the header is sent as soon as it is fixed and the data is
  // dropped. It has already been counted in `written_`.
  if (framing_ == Framing::kNone) {
    if (!head_.empty() && !flush({}, false)) return false;
    held_.clear();
    return !overflow;
  }
  // After the header has gone, small writes gather again. With something in `head_`, a fresh
  // header or the end of a sealed chunk, this write is flushed along with it instead.
  if (head_.empty() && held_.size() + data.size() <= kHoldBytes) {
    held_.append(data);
    return !overflow;
  }
  if (!flush(data, false)) return false;
  return !overflow;
}

bool ConnectionWriter::writeSealed(const std::shared_ptr<const SealedBytes>& bytes) {
  const std::string_view data = bytes->view();
  if (failed_) return false;
  if (status_ == 0) writeHeader(200);
  // Bytes that write() would hold, those of a declared length (which may cut
  // them), or too few to be worth the pages' bookkeeping, go as write() sends them.
  if (!statusAllowsBody(status_) || declaredLength_ >= 0 || data.size() < kSealedMinBytes ||
      (!committed_ && held_.size() + data.size() <= kHoldBytes) || !bytes->byReference() ||
      static_cast<std::size_t>(openConnections_) * data.size() <= kSealedCopyBytes) {
    return write(data);
  }
  written_ += static_cast<std::int64_t>(data.size());
  if (!committed_) {
    commitBefore(data);
  }
  if (framing_ == Framing::kNone) {
    if (!head_.empty() && !flush({}, false)) return false;
    held_.clear();
    return true;
  }
  // The header and what is held go first, then the bytes themselves; the
  // chunk's end leaves with whatever follows them.
  std::string sizeLine;
  std::array<iovec, 3> parts{};
  parts[0] = piece(head_);
  if (framing_ == Framing::kChunked) {
    sizeLine = chunkSize(held_.size() + data.size());
    parts[1] = piece(sizeLine);
  }
  parts[2] = piece(held_);
  // MSG_MORE tells the kernel that more follows, so the header need not leave in a small segment
  // of its own.
  const bool before = send(parts, MSG_MORE);
  head_.clear();
  held_.clear();
  if (!before) return false;
  // As for a file body: the thread that sends moves the bytes out itself
  // while the client's window is open, rather than each of the client's
  // window updates sending a few more segments in the client's own context.
  if (!unsentLimited_) {
    limitUnsentBytes(socket_);
    unsentLimited_ = true;
  }
  if (!sendSealed(bytes)) return false;
  // The chunk's closing line break waits in `head_`, which flush() puts first, so it precedes the
  // next chunk or the last one written by finish().
  if (framing_ == Framing::kChunked) head_.assign("\r\n");
  return true;
}

std::expected<std::int64_t, std::string> ConnectionWriter::sendFile(int fd, std::int64_t offset,
                                                                   std::int64_t length) {
  if (failed_) return std::unexpected(std::string("connection closed"));
  if (status_ == 0) writeHeader(200);
  if (length <= 0 || offset < 0) return 0;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Zeroing the status keeps queuedFile() from matching this descriptor with an earlier file.
  if (!regular) st = {};
  return sendFileBytes(fd, regular, st, offset, length);
}

// Like sendFile() but without the fstat call. `status` must describe `fd`: its size bounds the
// range, and its device and inode decide whether a queued descriptor is reused.
std::expected<std::int64_t, std::string> ConnectionWriter::sendFileWithStatus(int fd, const struct stat& status,
                                                                             std::int64_t offset,
                                                                             std::int64_t length) {
  if (failed_) return std::unexpected(std::string("connection closed"));
  if (status_ == 0) writeHeader(200);
  if (length <= 0 || offset < 0) return 0;
  if (!S_ISREG(status.st_mode)) return sendFileBytes(fd, false, {}, offset, length);
  return sendFileBytes(fd, true, status, offset, length);
}

std::expected<std::int64_t, std::string> ConnectionWriter::sendFileBytes(int fd, bool regular,
                                                                        const struct stat& st,
                                                                        std::int64_t offset, std::int64_t length) {
  std::int64_t available = length;
  // Cuts the range to the file: at offset 900 of a 1000-byte file, a request for 500 gives 100,
  // and an offset past the end gives 0. The callers have already ruled out a length below 1, which
  // the clamp needs.
  if (regular) available = std::clamp<std::int64_t>(st.st_size - offset, 0, length);
  if (!statusAllowsBody(status_)) return available;
  // Unlike write(), going past the declared length shows only as a smaller count returned.
  if (declaredLength_ >= 0) available = std::min(available, declaredLength_ - written_);
  if (available <= 0) return 0;

  // Small files join the held output, so that they can still get a Content-Length.
  if (!committed_ && held_.size() + static_cast<std::size_t>(available) <= kHoldBytes) {
    char bytes[kHoldBytes];
    const auto wanted = static_cast<std::size_t>(available);
    std::size_t got = 0;
    // A read may return less than asked or be interrupted, so it repeats until the range is
    // complete or the file ends. A read error returns before write() is called, leaving the held
    // output as it was.
    while (got < wanted) {
      ssize_t n = ::pread(fd, bytes + got, wanted - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (!write(std::string_view(bytes, got))) return std::unexpected(std::string("connection closed"));
    return static_cast<std::int64_t>(got);
  }

  if (!committed_) {
    std::string sniffBytes = held_.substr(0, kSniffLength);
    std::size_t want = kSniffLength - sniffBytes.size();
    // Read only for a body whose type is still to be found.
    if (want > 0 && sniffWanted()) {
      std::string more(want, '\0');
      // Reads at an explicit offset, so the descriptor's own position does not move. On failure
      // the type is judged from the held bytes alone.
      ssize_t n = ::pread(fd, more.data(), want, offset);
      if (n > 0) sniffBytes.append(more.data(), static_cast<std::size_t>(n));
    }
    commit(false, sniffBytes);
  }
  if (framing_ == Framing::kNone) {
    if (!head_.empty() && !flush({}, false)) return std::unexpected(std::string("connection closed"));
    written_ += available;
    return available;
  }

  std::string sizeLine;
  std::array<iovec, 3> parts{};
  parts[0] = piece(head_);
  if (framing_ == Framing::kChunked) {
    // The chunk size is promised before any file byte is read, so held bytes plus the whole range
    // must follow.
    sizeLine = chunkSize(held_.size() + static_cast<std::size_t>(available));
    parts[1] = piece(sizeLine);
  }
  parts[2] = piece(held_);
  const bool before = send(parts);
  head_.clear();
  held_.clear();
  if (!before) return std::unexpected(std::string("connection closed"));
  if (!unsentLimited_) {
    limitUnsentBytes(socket_);
    unsentLimited_ = true;
  }
  auto sent = sendFileBody(fd, st, offset, available);
  if (!sent) return sent;
  // Under a declared length, a file that ended early leaves this count short, which finish() turns
  // into closing the connection.
  written_ += *sent;
  if (framing_ == Framing::kChunked) {
    if (*sent < available) {
      // The chunk announced more than the file held: the framing is broken.
      fail();
      return *sent;
    }
    std::array<iovec, 1> end{piece("\r\n")};
    if (!send(end)) return std::unexpected(std::string("connection closed"));
  }
  return *sent;
}

void ConnectionWriter::finish() {
  if (failed_) return;
  if (status_ == 0) writeHeader(200);
  // Nothing has been sent yet, so the held output is the entire body, and the header can carry its
  // exact length even when it is empty.
  if (!committed_) commit(true, std::string_view(held_).substr(0, kSniffLength));
  // The connection's close follows at once: held back until then, the end of
  // the response leaves in one segment with the close (MSG_MORE).
  if (!flush({}, framing_ == Framing::kChunked, closeAfter_ ? MSG_MORE : 0)) return;
  // The client still expects the missing body bytes and would take the next response for them, so
  // the connection cannot be reused.
  if (framing_ == Framing::kLength && written_ < declaredLength_) closeAfter_ = true;
}

}  // namespace http
