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
  data_ = nullptr;
  capacity_ = 0;
}

void SealedBytes::Builder::reserve(std::size_t size) {
  if (size <= capacity_) return;
  const std::size_t length = wholePages(size);
  if (mapped_ == nullptr && capacity_ == 0) {
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      mapped_ = mapped;
      mappedBytes_ = length;
      data_ = static_cast<char*>(mapped);
      capacity_ = length;
      return;
    }
  } else if (mapped_ != nullptr) {
    // The kernel moves the pages to a larger range: nothing is copied.
    void* grown = ::mremap(mapped_, mappedBytes_, length, MREMAP_MAYMOVE);
    if (grown != MAP_FAILED) {
      mapped_ = grown;
      mappedBytes_ = length;
      data_ = static_cast<char*>(grown);
      capacity_ = length;
      return;
    }
    // No room to map: the bytes go on in the heap.
    heap_.assign(data_, capacity_);
    ::munmap(mapped_, mappedBytes_);
    mapped_ = nullptr;
    mappedBytes_ = 0;
  }
  heap_.resize(size);
  data_ = heap_.data();
  capacity_ = size;
}

std::shared_ptr<const SealedBytes> SealedBytes::Builder::seal(std::size_t size) {
  size = std::min(size, capacity_);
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
    heap_.assign(data_, size);
    ::munmap(mapped_, mappedBytes_);
    mapped_ = nullptr;
    mappedBytes_ = 0;
  }
  heap_.resize(size);
  sealed->heap_ = std::move(heap_);
  sealed->data_ = sealed->heap_.data();
  sealed->size_ = sealed->heap_.size();
  release();
  return sealed;
}

}  // namespace http
