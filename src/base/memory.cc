/*
 * Trims glibc's heaps on request and fixes two malloc limits, which stops glibc from raising them
 * itself.
 */
#include "base/memory.h"

#include <malloc.h>

namespace base {

namespace {

constexpr int kLargeBlock = 4 * 1024 * 1024;
constexpr int kKeptTop = 1024 * 1024;

}  // namespace

void returnFreedMemory() { ::malloc_trim(0); }

void limitRetainedMemory() {
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

}  // namespace base
