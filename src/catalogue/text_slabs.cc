#include "catalogue/text_slabs.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TEXT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TEXT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TEXT_POISON(p, n) ((void)(p), (void)(n))
#define TEXT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace catalogue {
namespace {

// A slab is aligned to its size, so that a block's slab is its address rounded
// down; a large block's mapping is aligned the same way and holds its header
// in the same place.
constexpr std::size_t kSlabBytes = 64 * 1024;
constexpr std::size_t kGrain = 8;  // slot sizes step by this; a free slot holds a pointer
constexpr std::size_t kClasses = kLargestSlot / kGrain;

struct Slab {
  std::size_t slotBytes = 0;  // 0: a large block, alone in its mapping
  std::size_t mapBytes = 0;
  std::size_t live = 0;        // slots handed out and not yet freed
  void* freeSlots = nullptr;   // freed slots, each holding the next
  char* unused = nullptr;      // slots never handed out start here
  char* end = nullptr;
  Slab* previous = nullptr;    // in its class's list of slabs with room
  Slab* next = nullptr;
  bool listed = false;
};
constexpr std::size_t kHeaderBytes = (sizeof(Slab) + 15) / 16 * 16;
static_assert(kHeaderBytes + kLargestSlot <= kSlabBytes);

Slab* slabOf(void* block) {
  return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{kSlabBytes} - 1));
}

// `bytes` (a multiple of the page size) of fresh memory at an address aligned to kSlabBytes.
void* mapAligned(std::size_t bytes) {
  const std::size_t reserve = bytes + kSlabBytes;
  void* mapped = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kSlabBytes - 1) & ~(std::uintptr_t{kSlabBytes} - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t tail = aligned + bytes, mappedEnd = start + reserve;
  if (mappedEnd > tail) ::munmap(reinterpret_cast<void*>(tail), mappedEnd - tail);
  return reinterpret_cast<void*>(aligned);
}

void unmap(Slab* slab) {
  const std::size_t bytes = slab->mapBytes;
  TEXT_UNPOISON(slab, bytes);
  ::munmap(slab, bytes);
}

std::size_t pageRounded(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

class Slabs {
 public:
  void* allocate(std::size_t bytes) {
    if (bytes > kLargestSlot) return allocateLarge(bytes);
    const std::size_t index = (bytes + kGrain - 1) / kGrain - 1;
    std::lock_guard lock(mutex_);
    Slab* slab = withRoom_[index];
    if (slab == nullptr) {
      slab = newSlab((index + 1) * kGrain);
      link(index, slab);
    }
    void* block;
    if (slab->freeSlots != nullptr) {
      block = slab->freeSlots;
      TEXT_UNPOISON(block, slab->slotBytes);
      slab->freeSlots = *static_cast<void**>(block);
    } else {
      block = slab->unused;
      slab->unused += slab->slotBytes;
      TEXT_UNPOISON(block, slab->slotBytes);
    }
    ++slab->live;
    ++live_;
    if (slab->freeSlots == nullptr && slab->unused + slab->slotBytes > slab->end) unlink(index, slab);
    return block;
  }

  void free(void* block) noexcept {
    Slab* slab = slabOf(block);
    std::lock_guard lock(mutex_);
    --live_;
    if (slab->slotBytes == 0) {
      mapped_ -= slab->mapBytes;
      unmap(slab);
      return;
    }
    const std::size_t index = slab->slotBytes / kGrain - 1;
    if (--slab->live == 0) {
      // Empty: back to the system, so a replaced catalogue leaves no pages
      // behind; one is kept for the next slab of any class, so that a text
      // made and dropped again and again does not map and unmap each time.
      if (slab->listed) unlink(index, slab);
      if (spare_ == nullptr) {
        TEXT_POISON(reinterpret_cast<char*>(slab) + kHeaderBytes, kSlabBytes - kHeaderBytes);
        spare_ = slab;
        return;
      }
      mapped_ -= slab->mapBytes;
      unmap(slab);
      return;
    }
    *static_cast<void**>(block) = slab->freeSlots;
    slab->freeSlots = block;
    TEXT_POISON(block, slab->slotBytes);
    if (!slab->listed) link(index, slab);
  }

  TextSlabStats stats() {
    std::lock_guard lock(mutex_);
    return TextSlabStats{mapped_, live_};
  }

 private:
  void* allocateLarge(std::size_t bytes) {
    const std::size_t mapBytes = pageRounded(kHeaderBytes + bytes);
    auto* slab = new (mapAligned(mapBytes)) Slab();
    slab->mapBytes = mapBytes;
    slab->live = 1;
    std::lock_guard lock(mutex_);
    mapped_ += mapBytes;
    ++live_;
    return reinterpret_cast<char*>(slab) + kHeaderBytes;
  }

  Slab* newSlab(std::size_t slotBytes) {
    Slab* slab;
    if (spare_ != nullptr) {
      slab = new (std::exchange(spare_, nullptr)) Slab();
    } else {
      slab = new (mapAligned(kSlabBytes)) Slab();
      mapped_ += kSlabBytes;
    }
    slab->slotBytes = slotBytes;
    slab->mapBytes = kSlabBytes;
    slab->unused = reinterpret_cast<char*>(slab) + kHeaderBytes;
    slab->end = reinterpret_cast<char*>(slab) + kSlabBytes;
    TEXT_POISON(slab->unused, static_cast<std::size_t>(slab->end - slab->unused));
    return slab;
  }

  void link(std::size_t index, Slab* slab) {
    slab->previous = nullptr;
    slab->next = withRoom_[index];
    if (slab->next != nullptr) slab->next->previous = slab;
    withRoom_[index] = slab;
    slab->listed = true;
  }

  void unlink(std::size_t index, Slab* slab) {
    if (slab->previous != nullptr) {
      slab->previous->next = slab->next;
    } else {
      withRoom_[index] = slab->next;
    }
    if (slab->next != nullptr) slab->next->previous = slab->previous;
    slab->previous = slab->next = nullptr;
    slab->listed = false;
  }

  std::mutex mutex_;
  std::array<Slab*, kClasses> withRoom_{};  // per size class, the slabs with a free slot
  Slab* spare_ = nullptr;  // an empty slab kept for the next one
  std::size_t mapped_ = 0;
  std::size_t live_ = 0;
};

Slabs& slabs() {
  // Never destroyed: texts are still freed while the process exits.
  static Slabs* const instance = new Slabs();
  return *instance;
}

}  // namespace

void* allocateText(std::size_t bytes) { return slabs().allocate(bytes == 0 ? 1 : bytes); }

void freeText(void* block) noexcept {
  if (block != nullptr) slabs().free(block);
}

TextSlabStats textSlabStats() { return slabs().stats(); }

}  // namespace catalogue
