// A short scheduler time slice for the calling thread while the object lives.
//
//   { store::ShortSlice slice; ...run a commit...; }   // back to the default slice
//
// The thread that runs a commit sleeps in each of its syncs and competes,
// each time it wakes, with the callers the commit before has just woken:
// asked for a short slice (Linux 6.12 and later), the scheduler runs it
// sooner instead of after them, so the next commit begins and ends sooner. It
// changes only when the thread runs, never its priority (nice) or policy;
// where the kernel does not know the request, it does nothing.
#pragma once

#include <cstdint>
#include <optional>

namespace store {

class ShortSlice {
 public:
  ShortSlice();
  ~ShortSlice();
  ShortSlice(const ShortSlice&) = delete;
  ShortSlice& operator=(const ShortSlice&) = delete;

  // True when the thread has asked for the short slice and not yet given it back.
  [[nodiscard]] bool held() const { return held_; }

 private:
  bool held_ = false;
  std::uint32_t policy_ = 0;
  std::int32_t nice_ = 0;
  std::uint64_t flags_ = 0;
};

// What the kernel reports of the calling thread's scheduling.
struct ThreadScheduling {
  std::uint32_t policy = 0;
  std::int32_t nice = 0;
  // The slice the thread runs with (0 from kernels that do not report it).
  std::uint64_t sliceNanoseconds = 0;
};
[[nodiscard]] std::optional<ThreadScheduling> threadScheduling();

}  // namespace store
