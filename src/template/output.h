// Where an executing template writes: straight into the response.
//
// An Output may lend the engine a buffer (setBuffer): a write that fits in it
// is copied there inline, with no call, and any other goes to overflow(),
// which sends what the buffer holds and the data on (or makes room for it).
// An Output that lends no buffer gets every write in overflow().
//
//   class Sink final : public tmpl::Output {
//     bool overflow(std::string_view data) override { text += data; return true; }
//     std::string text;
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tmpl {

class Output {
 public:
  virtual ~Output() = default;

  // Writes `data`; false when the destination failed, which ends the execution.
  bool write(std::string_view data) {
    if (data.size() < static_cast<std::size_t>(end_ - next_)) {
      copy(next_, data.data(), data.size());
      next_ += data.size();
      return true;
    }
    return overflow(data);
  }

 protected:
  // A write that does not fit in the buffer (every write, without one).
  virtual bool overflow(std::string_view data) = 0;

  // Lends [next, end) for writes; (nullptr, nullptr) takes the buffer back.
  void setBuffer(char* next, char* end) {
    next_ = next;
    end_ = end;
  }
  // Where the next write that fits will be copied.
  [[nodiscard]] char* bufferNext() const { return next_; }

 private:
  // Most writes are a few dozen bytes: those are copied as two overlapping
  // words or blocks in place, without a call.
  static void copy(char* to, const char* from, std::size_t size) {
    if (size > 32) {
      std::memcpy(to, from, size);
    } else if (size >= 16) {
      copyEnds<16>(to, from, size);
    } else if (size >= 8) {
      copyEnds<8>(to, from, size);
    } else if (size >= 4) {
      copyEnds<4>(to, from, size);
    } else if (size > 0) {
      to[0] = from[0];
      to[size / 2] = from[size / 2];
      to[size - 1] = from[size - 1];
    }
  }
  // The first and the last `N` bytes, for N <= size <= 2N: both are read
  // before either is written, as fixed-size copies the compiler keeps in
  // registers.
  template <std::size_t N>
  static void copyEnds(char* to, const char* from, std::size_t size) {
    char head[N];
    char tail[N];
    std::memcpy(head, from, N);
    std::memcpy(tail, from + size - N, N);
    std::memcpy(to, head, N);
    std::memcpy(to + size - N, tail, N);
  }

  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace tmpl
