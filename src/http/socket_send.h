// Blocking sends on a non-blocking socket, for handler threads: a full socket
// buffer is waited out with poll(2), with no time-out.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace http {

// Sends every byte of `parts` in order. An error (the peer went away) gives its text.
[[nodiscard]] std::expected<void, std::string> sendAll(int socket, std::span<iovec> parts);

struct SendFileResult {
  std::int64_t sent = 0;
  std::string error;  // empty unless the transfer stopped on an error
};

// Copies up to `length` bytes of `file` from `offset` to `socket` with
// sendfile(2); stops early when the file ends.
[[nodiscard]] SendFileResult sendFileAll(int socket, int file, std::int64_t offset, std::int64_t length);

}  // namespace http
