/*
 * Places each kept digest in a fixed-size slot instead of on the common heap. keepDigest passes a
 * SlotAllocator to allocate_shared, and when the last owner lets go the same allocator puts the
 * slot back on its pool's free list. One mutex guards that list and the slab cursor, so digests
 * may be made and dropped on different threads.
 */
#include "digest/kept_digest.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KEPT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KEPT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KEPT_POISON(p, n) ((void)(p), (void)(n))
#define KEPT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace digest {
namespace {

// Slots of one size, carved from anonymous mappings as they are needed (only
// the pages handed out are touched); freed slots are reused first.
class SlotPool {
 public:
  // A free slot holds the list link, so it is at least a pointer wide; rounding up keeps
  // neighbours aligned: 20 bytes at alignment 8 give (20 + 7) / 8 * 8 = 24.
  SlotPool(std::size_t size, std::size_t align)
      : slot_((std::max(size, sizeof(Free)) + align - 1) / align * align) {}

  void* allocate() {
    std::lock_guard lock(mutex_);
    if (free_ != nullptr) {
      Free* slot = free_;
      // The link lies inside the poisoned slot, so the poison must go before next is read.
      KEPT_UNPOISON(slot, slot_);
      free_ = slot->next;
      return slot;
    }
    // A slab's tail too short for a whole slot is left unused.
    if (next_ == nullptr || next_ + slot_ > end_) grow();
    void* slot = next_;
    next_ += slot_;
    KEPT_UNPOISON(slot, slot_);
    return slot;
  }

  void deallocate(void* p) {
    std::lock_guard lock(mutex_);
    auto* slot = static_cast<Free*>(p);
    slot->next = free_;
    free_ = slot;
    // Comes last: writing the link into a poisoned slot would be reported.
    KEPT_POISON(slot, slot_);
  }

 private:
  static constexpr std::size_t kSlabBytes = 1024 * 1024;
  struct Free {
    Free* next;
  };

  void grow() {
    void* slab = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Thrown before the cursor moves, so a later allocate() simply tries again.
    if (slab == MAP_FAILED) throw std::bad_alloc();
    KEPT_POISON(slab, kSlabBytes);
    next_ = static_cast<char*>(slab);
    end_ = next_ + kSlabBytes;
  }

  const std::size_t slot_;
  std::mutex mutex_;
  Free* free_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// What allocate_shared asks for: one block holding the count and the digest.
template <typename T>
struct SlotAllocator {
  using value_type = T;
  SlotAllocator() = default;
  template <typename U>
  SlotAllocator(const SlotAllocator<U>&) noexcept {}

  // One pool per T: allocate_shared rebinds the allocator to its own block type, and that type's
  // size sets the slot.
  static SlotPool& pool() {
    // Never destroyed: digests are still freed while the process exits.
    static SlotPool* const pool = new SlotPool(sizeof(T), alignof(T));
    return *pool;
  }
  T* allocate(std::size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(pool().allocate());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    pool().deallocate(p);
  }
  template <typename U>
  bool operator==(const SlotAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

// Copies the FileDigest part alone: given a ComputedDigest, the pieces and extractError stay
// behind.
std::shared_ptr<const FileDigest> keepDigest(const FileDigest& digest) {
  return std::allocate_shared<const FileDigest>(SlotAllocator<FileDigest>(), digest);
}

}  // namespace digest
