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
      char head[16];
      char tail[16];
      std::memcpy(head, from, 16);
      std::memcpy(tail, from + size - 16, 16);
      std::memcpy(to, head, 16);
      std::memcpy(to + size - 16, tail, 16);
    } else if (size >= 8) {
      std::uint64_t head;
      std::uint64_t tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + size - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + size - 8, &tail, 8);
    } else if (size >= 4) {
      std::uint32_t head;
      std::uint32_t tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + size - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + size - 4, &tail, 4);
    } else if (size > 0) {
      to[0] = from[0];
      to[size / 2] = from[size / 2];
      to[size - 1] = from[size - 1];
    }
  }

  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace tmpl
