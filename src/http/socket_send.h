// Sends on a non-blocking socket that never wait: each takes what the socket
// takes now and says whether it stopped because the socket is full.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "http/sealed_bytes.h"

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

// Sends `length` bytes of `bytes` from `offset` until all is sent, the socket
// is full or it fails, by reference: the kernel takes the pages that hold them
// into the socket instead of a copy (vmsplice(2) into a pipe, splice(2) from
// it to the socket), and the socket reads them until the client has taken
// them, which sealed pages allow. The pipes are the process's, a few kept
// empty between calls and shared by every thread that sends. Bytes that are not in pages
// of their own, or where the kernel cannot (no pipe to spare, splicing
// refused), are copied as sendNow does. `more`: more of the response follows
// at once.
[[nodiscard]] SendResult sendSealedNow(int socket, const SealedBytes& bytes, std::size_t offset,
                                       std::size_t length, bool more);

// The bytes the process has sent by reference so far (for tests and benchmarks).
[[nodiscard]] std::uint64_t bytesSentByReference();

// What a socket that sends a file body keeps queued but not yet sent. The
// kernel's default is its whole send buffer (up to megabytes): then each
// window update from the client sends a few segments from that queue in the
// client's own context. With little queued, the sender's sendfile moves the
// bytes out itself in long runs whenever the window opens, and a slow client
// holds less of the kernel's memory. Measured on loopback: a quarter to a
// third less CPU per byte, server and client together, with 16 or 1,000
// downloads at once (16 KiB did as well; 128 KiB and more gave back much of
// it). Bytes in flight are not counted, so the window still grows.
inline constexpr int kFileUnsentBytes = 32 * 1024;

// Limits what `socket` keeps queued and unsent to kFileUnsentBytes
// (TCP_NOTSENT_LOWAT): a send takes no more once that much waits, and the
// socket is reported writable again once half of it has gone out. Best effort:
// a socket that refuses the option sends as before.
void limitUnsentBytes(int socket);

// Whether the kernel reports room to write on `socket` now (or an error that
// a send would report).
[[nodiscard]] bool writableNow(int socket);

// Waits until `socket` is writable, for a sender that may hold its thread.
// `stalled` says that the last send took nothing although the socket was
// reported writable (the kernel short of socket memory): then the wait is a
// pause that doubles up to a bound while that lasts, so the sender never spins.
void waitForRoom(int socket, bool stalled);

}  // namespace http
