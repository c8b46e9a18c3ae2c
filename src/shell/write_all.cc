/*
 * Loops over write(2) until the buffer is empty, dropping the bytes already accepted after each
 * short write.
 */
#include "shell/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace shell {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace shell
