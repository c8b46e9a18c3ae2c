// The process's budget of open descriptors, as the server guards it.
//
//   auto limit = http::raiseOpenFileLimit();   // at start, before anything is opened
//   ...
//   http::logOpenFileLimit(limit);             // once serving begins
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace http {

struct OpenFileLimit {
  rlim_t inherited = 0;  // the soft limit the process started with
  rlim_t now = 0;        // the soft limit after raising it
  rlim_t hard = 0;
};

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit
// (the kernel's nr_open where the hard limit is unlimited).
OpenFileLimit raiseOpenFileLimit();

// Logs the one line that says what the limit is, was and may be.
void logOpenFileLimit(const OpenFileLimit& limit);

// The soft limit on open descriptors now.
[[nodiscard]] std::size_t openFileLimit();

// How many descriptors the process has open now; -1 when that cannot be read.
[[nodiscard]] long countOpenDescriptors();

}  // namespace http
