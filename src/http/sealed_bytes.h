// SealedBytes: bytes copied once into pages of their own that are then made
// read-only and never written again, so that a socket may send them by
// reference (sendSealedNow in socket_send.h) and every response that sends
// them shares the one copy, in memory and in the processor's caches.
//
//   auto page = http::SealedBytes::copyOf(rendered);
//   writer.writeSealed(page);   // held by whoever still sends from it
//
// The pages are unmapped only with the last reference; the kernel keeps its
// own references to the pages a socket still holds, so unmapping them never
// changes bytes on their way.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace http {

class SealedBytes {
 public:
  // A copy of `bytes`. Where no mapping can be made (out of address space,
  // say) the copy lives on the heap and is sent by copying, as any bytes are.
  [[nodiscard]] static std::shared_ptr<const SealedBytes> copyOf(std::string_view bytes);

  ~SealedBytes();
  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;

  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Whether the bytes lie in read-only pages of their own that may be sent by reference.
  [[nodiscard]] bool byReference() const { return mapped_ != nullptr; }

  class Builder;

 private:
  SealedBytes() = default;

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapped_ = nullptr;  // the read-only mapping, or null
  std::size_t mappedBytes_ = 0;
  std::string heap_;  // the bytes when there is no mapping
};

// Room to write bytes in place before they are sealed, so that bytes made
// piece by piece (a rendered page) are sealed where they were written: no
// second copy, and no second page's worth of memory while it is made.
//
//   SealedBytes::Builder room;
//   room.reserve(n);
//   std::memcpy(room.data(), bytes, n);
//   auto sealed = room.seal(n);
class SealedBytes::Builder {
 public:
  Builder() = default;
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Room for at least `size` bytes in all, keeping the bytes written so far;
  // the room may move (data() changes).
  void reserve(std::size_t size);
  [[nodiscard]] char* data() { return mapped_ != nullptr ? static_cast<char*>(mapped_) : heap_.data(); }
  [[nodiscard]] const char* data() const { return mapped_ != nullptr ? static_cast<const char*>(mapped_) : heap_.data(); }
  [[nodiscard]] std::size_t capacity() const { return mapped_ != nullptr ? mappedBytes_ : heap_.size(); }

  // The first `size` bytes of the room (at most capacity()), sealed; the
  // builder is empty afterwards.
  [[nodiscard]] std::shared_ptr<const SealedBytes> seal(std::size_t size);

 private:
  void release();
  // Moves the first `keep` bytes of the mapping to the heap and unmaps it.
  void leaveMapping(std::size_t keep);

  void* mapped_ = nullptr;  // the writable mapping, or null
  std::size_t mappedBytes_ = 0;
  std::string heap_;  // the room where no mapping could be made
};

}  // namespace http
