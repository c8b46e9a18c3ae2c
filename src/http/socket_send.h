// Sends on a non-blocking socket that never wait: each takes what the socket
// takes now and says whether it stopped because the socket is full.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace http {

struct SendResult {
  std::int64_t sent = 0;
  bool blocked = false;  // stopped because the socket's buffer is full
  bool ended = false;    // a file sent from ended before `length` bytes
  std::string error;     // the connection failed (the peer went away); empty otherwise
};

// Sends `parts` in order until all is sent, the socket is full or it fails.
// `parts` is advanced past what was sent. `extraFlags` are added to each
// sendmsg(2) (MSG_MORE: the sender closes or sends more at once).
[[nodiscard]] SendResult sendNow(int socket, std::span<iovec> parts, int extraFlags = 0);

// Copies up to `length` bytes of `file` from `offset` to `socket` with
// sendfile(2) until all is sent, the socket is full, the file ends or the
// connection fails.
[[nodiscard]] SendResult sendFileNow(int socket, int file, std::int64_t offset, std::int64_t length);

// Whether the kernel reports room to write on `socket` now (or an error that
// a send would report).
[[nodiscard]] bool writableNow(int socket);

// Waits until `socket` is writable, for a sender that may hold its thread.
// `stalled` says that the last send took nothing although the socket was
// reported writable (the kernel short of socket memory): then the wait is a
// pause that doubles up to a bound while that lasts, so the sender never spins.
void waitForRoom(int socket, bool stalled);

}  // namespace http
