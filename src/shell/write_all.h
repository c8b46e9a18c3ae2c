// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

namespace shell {

// Writes every byte of `data` to `fd`, retrying short writes and EINTR; gives
// up silently on any other error (there is nowhere left to report it).
void writeAll(int fd, std::string_view data);

}  // namespace shell
