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
#include <cstring>
#include <string_view>

namespace tmpl {

class Output {
 public:
  virtual ~Output() = default;

  // Writes `data`; false when the destination failed, which ends the execution.
  bool write(std::string_view data) {
    if (data.size() < static_cast<std::size_t>(end_ - next_)) {
      std::memcpy(next_, data.data(), data.size());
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
  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace tmpl
