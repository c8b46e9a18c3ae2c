#include "http/sealed_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace http {
namespace {

std::size_t wholePages(std::size_t size) {
  static const auto pageBytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + pageBytes - 1) / pageBytes * pageBytes;
}

}  // namespace

std::shared_ptr<const SealedBytes> SealedBytes::copyOf(std::string_view bytes) {
  Builder room;
  room.reserve(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  return room.seal(bytes.size());
}

SealedBytes::~SealedBytes() {
  if (mapped_ != nullptr) ::munmap(mapped_, mappedBytes_);
}

SealedBytes::Builder::~Builder() { release(); }

void SealedBytes::Builder::release() {
  if (mapped_ != nullptr) ::munmap(mapped_, mappedBytes_);
  mapped_ = nullptr;
  mappedBytes_ = 0;
  heap_ = std::string();
}

void SealedBytes::Builder::leaveMapping(std::size_t keep) {
  heap_.assign(static_cast<const char*>(mapped_), keep);
  ::munmap(mapped_, mappedBytes_);
  mapped_ = nullptr;
  mappedBytes_ = 0;
}

void SealedBytes::Builder::reserve(std::size_t size) {
  if (size <= capacity()) return;
  const std::size_t length = wholePages(size);
  void* room = MAP_FAILED;
  if (mapped_ != nullptr) {
    // The kernel moves the pages to a larger range: nothing is copied.
    room = ::mremap(mapped_, mappedBytes_, length, MREMAP_MAYMOVE);
    // No room to map: the bytes go on in the heap.
    if (room == MAP_FAILED) leaveMapping(mappedBytes_);
  } else if (heap_.empty()) {
    room = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (room != MAP_FAILED) {
    mapped_ = room;
    mappedBytes_ = length;
    return;
  }
  heap_.resize(size);
}

std::shared_ptr<const SealedBytes> SealedBytes::Builder::seal(std::size_t size) {
  size = std::min(size, capacity());
  std::shared_ptr<SealedBytes> sealed(new SealedBytes());
  if (size == 0) {
    release();
    return sealed;
  }
  if (mapped_ != nullptr) {
    // The room past the bytes goes back; the bytes become read-only, since a
    // socket may still read these pages after every response that sent them.
    const std::size_t length = wholePages(size);
    if (length < mappedBytes_) ::munmap(static_cast<char*>(mapped_) + length, mappedBytes_ - length);
    mappedBytes_ = length;
    if (::mprotect(mapped_, length, PROT_READ) == 0) {
      sealed->mapped_ = mapped_;
      sealed->mappedBytes_ = length;
      sealed->data_ = static_cast<const char*>(mapped_);
      sealed->size_ = size;
      mapped_ = nullptr;
      mappedBytes_ = 0;
      release();
      return sealed;
    }
    leaveMapping(size);
  }
  heap_.resize(size);
  sealed->heap_ = std::move(heap_);
  sealed->data_ = sealed->heap_.data();
  sealed->size_ = sealed->heap_.size();
  release();
  return sealed;
}

}  // namespace http
