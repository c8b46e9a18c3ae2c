// Where the catalogue's shared texts live: slabs of their own, apart from the
// common heap.
//
//   void* block = catalogue::allocateText(bytes);   // 8-byte aligned
//   catalogue::freeText(block);
//
// A scan makes one text per image (its download path, about 60 bytes) on the
// walk thread, between the walk's own short-lived strings. From the common
// heap the texts of a large tree end up a few to a page among the holes those
// strings leave, so the pages stay resident although most of each is free
// (about 7 MiB for 100,000 images). Here texts of one size class fill their
// own slabs densely; a freed slot is taken again by the next text of its
// class, and a slab whose texts are all gone goes back to the system, so the
// texts of a replaced catalogue leave nothing resident behind them.
//
// Safe to call from any thread; every call takes one lock.
#pragma once

#include <cstddef>

namespace catalogue {

// `bytes` (at least 1) of uninitialised memory; throws std::bad_alloc when
// the system has none. Texts of up to kLargestSlot bytes share slabs; larger
// ones get a mapping each.
[[nodiscard]] void* allocateText(std::size_t bytes);
// Gives back a block allocateText gave; null does nothing.
void freeText(void* block) noexcept;

inline constexpr std::size_t kLargestSlot = 1024;

// What the slabs hold: the bytes mapped for texts (whole slabs and large
// blocks) and the texts given and not yet freed. For tests and measurement.
struct TextSlabStats {
  std::size_t mappedBytes = 0;
  std::size_t liveTexts = 0;
};
[[nodiscard]] TextSlabStats textSlabStats();

}  // namespace catalogue
