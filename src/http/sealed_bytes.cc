#include "http/sealed_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace http {

std::shared_ptr<const SealedBytes> SealedBytes::copyOf(std::string_view bytes) {
  std::shared_ptr<SealedBytes> sealed(new SealedBytes());
  if (bytes.empty()) return sealed;
  const auto pageBytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (bytes.size() + pageBytes - 1) / pageBytes * pageBytes;
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped != MAP_FAILED) {
    std::memcpy(mapped, bytes.data(), bytes.size());
    // Read-only from here on: a socket may still read these pages after
    // every response that sent them has ended.
    if (::mprotect(mapped, length, PROT_READ) == 0) {
      sealed->mapped_ = mapped;
      sealed->mappedBytes_ = length;
      sealed->data_ = static_cast<const char*>(mapped);
      sealed->size_ = bytes.size();
      return sealed;
    }
    ::munmap(mapped, length);
  }
  sealed->heap_.assign(bytes);
  sealed->data_ = sealed->heap_.data();
  sealed->size_ = sealed->heap_.size();
  return sealed;
}

SealedBytes::~SealedBytes() {
  if (mapped_ != nullptr) ::munmap(mapped_, mappedBytes_);
}

}  // namespace http
