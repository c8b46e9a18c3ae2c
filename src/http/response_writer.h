// ResponseWriter: how a handler answers a request.
//
//   w.header().set("Content-Type", "text/plain; charset=utf-8");
//   w.writeHeader(404);
//   w.write("404 page not found\n");
//
// The server adds what every response carries: "Date", the framing
// ("Content-Length" when the whole output is still held when the handler
// returns, chunked otherwise for HTTP/1.1, close-delimited for HTTP/1.0) and a
// sniffed "Content-Type" when the handler set none. For a HEAD request writes
// are counted but nothing of the body is transmitted.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/sealed_bytes.h"

namespace http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send. Changes made after the header went out are ignored.
  virtual Headers& header() = 0;

  // Sends the status; only the first call counts. Without a call, the first
  // write sends 200.
  virtual void writeHeader(int status) = 0;

  // Appends body bytes. Returns false once the connection has failed (the
  // client went away); the handler should stop producing output then.
  virtual bool write(std::string_view data) = 0;

  // Sends `length` bytes of the open file `fd` starting at `offset`, with
  // sendfile(2) when nothing else is buffered. Gives the number of bytes sent,
  // fewer when the file ended early, or an error when the connection failed.
  // The descriptor stays the caller's.
  virtual std::expected<std::int64_t, std::string> sendFile(int fd, std::int64_t offset,
                                                           std::int64_t length) = 0;

  // The same for a regular file whose status the caller has just taken with
  // fstat(2) on `fd` (`status`), so that the writer need not ask for it again.
  // Writers that have no use for it send as sendFile does.
  virtual std::expected<std::int64_t, std::string> sendFileWithStatus(int fd, const struct stat& status,
                                                                      std::int64_t offset, std::int64_t length) {
    (void)status;
    return sendFile(fd, offset, length);
  }

  // Appends `bytes` as write(bytes->view()) does. A writer may send them by
  // reference instead of copying them, keeping `bytes` until the client has
  // taken them: the same bytes on the wire, one copy in memory however many
  // clients are still sent them.
  virtual bool writeSealed(const std::shared_ptr<const SealedBytes>& bytes) { return write(bytes->view()); }

  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;
};

}  // namespace http
