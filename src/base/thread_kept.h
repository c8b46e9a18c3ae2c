// A buffer each thread keeps from one use to the next, so that a common
// request on a pool thread allocates nothing; one that an unusual request grew
// past `kKeptCapacity` is given back when that use ends. Empty at each use.
//
//   struct RangesTag;
//   base::ThreadKept<std::vector<ByteRange>, 64, RangesTag> ranges;
//   parseRange(value, size, ranges.get());
//
// `Tag` tells apart buffers of the same type and bound. A thread holds one
// use of each at a time (no nesting of the same kind).
#pragma once

#include <cstddef>

namespace base {

template <typename T, std::size_t kKeptCapacity, typename Tag>
class ThreadKept {
 public:
  ThreadKept() : value_(kept()) { value_.clear(); }
  ~ThreadKept() {
    if (value_.capacity() > kKeptCapacity) T().swap(value_);
  }
  ThreadKept(const ThreadKept&) = delete;
  ThreadKept& operator=(const ThreadKept&) = delete;

  T& get() { return value_; }

 private:
  static T& kept() {
    thread_local T value;
    return value;
  }
  T& value_;
};

}  // namespace base
