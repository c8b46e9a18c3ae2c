/*
 * Reads and raises the process's soft limit on descriptors through getrlimit and setrlimit, and
 * counts the open ones by listing /proc/self/fd.
 */
#include "http/open_files.h"

#include <dirent.h>

#include <fstream>
#include <string>

#include "shell/log.h"

namespace http {
namespace {

// Where the hard limit is unlimited the kernel still caps descriptors at this.
rlim_t kernelMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t value = 0;
  if (in >> value && value > 0) return value;
  // Used when the file cannot be read or holds no positive number.
  return 1048576;
}

std::string text(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

}  // namespace

OpenFileLimit raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  OpenFileLimit result{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernelMaximum() : limit.rlim_max;
  // A soft limit that is already unlimited, or at the target, is left alone.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    // When the kernel refuses, `now` keeps the inherited value, so the result still tells the
    // limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) result.now = target;
  }
  return result;
}

void logOpenFileLimit(const OpenFileLimit& limit) {
  shell::logf("http: open file limit %v (was %v; hard limit %v)",
              {text(limit.now), text(limit.inherited), text(limit.hard)});
}

std::size_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kernelMaximum();
  return static_cast<std::size_t>(limit.rlim_cur);
}

long countOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..". With descriptors 0, 1 and 2 open the listing shows four, the fourth
    // being the one opendir holds, and the result is 3.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace http
