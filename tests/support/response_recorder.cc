/*
 * Keeps the status, a snapshot of the header fields and the body in memory; both body paths call
 * writeHeader(200) first, so an implicit status is fixed before any byte is stored.
 */
#include "support/response_recorder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

void ResponseRecorder::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sentHeaders_ = headers_;
}

bool ResponseRecorder::write(std::string_view data) {
  writeHeader(200);
  body_.append(data);
  return true;
}

std::expected<std::int64_t, std::string> ResponseRecorder::sendFile(int fd, std::int64_t offset,
                                                                   std::int64_t length) {
  writeHeader(200);
  std::int64_t sent = 0;
  char buffer[65536];
  while (sent < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, sizeof buffer));
    // Reads at an explicit offset, leaving the descriptor's own position alone. A file that ends
    // early breaks the loop, and the caller gets the shorter count.
    ssize_t n = ::pread(fd, buffer, want, offset + sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    body_.append(buffer, static_cast<std::size_t>(n));
    sent += n;
  }
  return sent;
}

}  // namespace testing_support
