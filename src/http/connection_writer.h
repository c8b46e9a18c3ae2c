// ConnectionWriter: the ResponseWriter the server hands to a handler. It runs
// on the handler's thread and writes to the connection's socket directly.
//
// Output is held in a buffer of kHoldBytes until the handler returns or the
// buffer fills; only then does the header go out. So a response that fits is
// sent with "Content-Length", and a sniffed "Content-Type" sees the first
// kSniffLength bytes. A longer response is chunked to an HTTP/1.1 client and
// delimited by closing the connection for HTTP/1.0, unless the handler set
// "Content-Length" itself.
//
// Nothing here waits for the client: what the socket does not take at once
// goes into the connection's OutputQueue (file ranges as ranges, with a
// descriptor of their own), and the connection sends it from the event loop
// once the handler has returned. Only a queue past kMaxHeldBytes (its bytes,
// and a few words per file range), or bytes queued while all queues together
// hold more than kHeldBudget, make the handler's thread wait for the socket,
// so that slow clients cannot hold unbounded memory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "http/output_queue.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace http {

class ConnectionWriter final : public ResponseWriter {
 public:
  static constexpr std::size_t kHoldBytes = 4096;
  static constexpr std::size_t kMaxHeldBytes = 1024 * 1024;
  static constexpr std::size_t kHeldBudget = 64 * 1024 * 1024;
  // Sealed bytes fewer than this are copied like any write: below it the
  // kernel's work per page referenced costs more than the copy saves.
  static constexpr std::size_t kSealedMinBytes = 64 * 1024;
  // Sealed bytes are copied, too, while one copy for every open connection
  // stays within this: so few copies are still in the processor's cache when
  // the clients read them, and copying is cheaper than referencing each page.
  // Past it the copies in flight would crowd each other out of the cache (and
  // each takes freshly cleared pages of the kernel's), so the pages are sent
  // by reference and every client reads the one copy.
  static constexpr std::size_t kSealedCopyBytes = 32 * 1024 * 1024;

  // What a writer builds the response in. Handed from one writer to the next
  // (by the thread that serves them), its storage stays, and a response
  // allocates nothing for its header and held output once one as large came before.
  struct Scratch {
    Headers headers;
    Headers sent;
    std::string held;
    std::string head;
  };

  // `socket` is a connected stream socket in non-blocking mode; `request`,
  // `queue` (empty) and `scratch` must outlive the writer; what is left in
  // `queue` after finish() is the rest of the response. `keepAlive` says
  // whether the request allows another request on the connection (RFC 7230
  // section 6.3).
  // `openConnections`: how many connections the server has open now, this
  // one included (see kSealedCopyBytes).
  ConnectionWriter(int socket, const Request& request, bool keepAlive, OutputQueue& queue, Scratch& scratch,
                   std::int64_t openConnections = 1);

  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool writeSealed(const std::shared_ptr<const SealedBytes>& bytes) override;
  std::expected<std::int64_t, std::string> sendFile(int fd, std::int64_t offset,
                                                   std::int64_t length) override;
  std::expected<std::int64_t, std::string> sendFileWithStatus(int fd, const struct stat& status,
                                                              std::int64_t offset, std::int64_t length) override;

  // Completes the response once the handler has returned: sends what is held
  // and frames the body as complete.
  void finish();

  // Gives up on the response (the handler failed before it could finish): the
  // connection is closed without sending anything more.
  void abandon() { fail(); }

  // Whether the connection failed while the response was sent.
  [[nodiscard]] bool failed() const { return failed_; }

  // After finish(): whether the connection can carry the next request.
  [[nodiscard]] bool keepAlive() const { return !closeAfter_ && !failed_; }
  // The status sent (200 when the handler sent none).
  [[nodiscard]] int status() const { return status_; }

 private:
  enum class Framing { kLength, kChunked, kClose, kNone };

  // Fixes the header fields and framing and serializes the header into head_.
  // `complete` means the held output is the whole body.
  void commit(bool complete, std::string_view sniffBytes);
  // commit() with the type sniffed from what is held, then from `data`.
  void commitBefore(std::string_view data);
  // Whether commit() would take the Content-Type from the body's first bytes.
  [[nodiscard]] bool sniffWanted() const;
  // Sends head_, the held output and `more` as one piece of body; `last` adds
  // the last chunk of a chunked body.
  bool flush(std::string_view more, bool last, int sendFlags = 0);
  // Sends `parts` after whatever is queued: to the socket while nothing waits,
  // the rest into the queue. False once the connection failed.
  bool send(std::span<iovec> parts, int sendFlags = 0);
  // The same for sealed bytes, sent and queued by reference.
  bool sendSealed(const std::shared_ptr<const SealedBytes>& bytes);
  // sendFile with the status of `fd` (zeroed and `regular` false for a
  // descriptor that is not a regular file or could not be queried).
  std::expected<std::int64_t, std::string> sendFileBytes(int fd, bool regular, const struct stat& st,
                                                         std::int64_t offset, std::int64_t length);
  // Sends file bytes after whatever is queued; the bytes sent or queued.
  std::expected<std::int64_t, std::string> sendFileBody(int fd, const struct stat& st, std::int64_t offset,
                                                        std::int64_t length);
  // The queue's descriptor for the file `fd`, made once per file and response.
  std::shared_ptr<const QueuedFile> queuedFile(int fd, const struct stat& st);
  // Waits for the socket until the queue holds no more than its bounds allow.
  bool keepWithinBounds();
  bool fail();

  const int socket_;
  OutputQueue& queue_;
  const Request& request_;
  const bool http11_;
  Headers& headers_;  // as the handler sets them
  Headers& sent_;     // as they stood at writeHeader
  int status_ = 0;
  std::int64_t declaredLength_ = -1;  // the handler's Content-Length, or -1
  std::int64_t written_ = 0;          // body bytes taken from the handler
  std::string& held_;
  std::string& head_;  // serialized header, or the end of a chunk, not yet sent
  bool committed_ = false;
  Framing framing_ = Framing::kNone;
  bool closeAfter_;
  bool failed_ = false;
  bool unsentLimited_ = false;  // limitUnsentBytes done for a file or sealed body
  const std::int64_t openConnections_;
  std::shared_ptr<const QueuedFile> lastFile_;  // of the last file range queued
  dev_t lastDevice_ = 0;
  ino_t lastInode_ = 0;
};

}  // namespace http
