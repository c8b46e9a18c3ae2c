// OutputQueue: the part of a response that the client's socket has not taken
// yet, kept in order, so that the response can go on from the event loop
// while no thread waits for the client.
//
//   OutputQueue queue;
//   queue.append(head);                       // bytes, copied
//   queue.appendFile(file, offset, length);   // a range of an open file, not read
//   queue.appendSealed(bytes, offset, length); // a range of sealed bytes, not copied
//   switch (queue.sendSome(socket)) { ... }   // as far as the socket takes now
//
// File ranges cost a descriptor shared by every range of the same file and a
// few words each, ranges of sealed bytes a reference and a few words; what the queue holds in memory is counted, per queue and
// over the whole process, so that the writer can bound what slow clients hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/sealed_bytes.h"

namespace http {

// An open file the queue reads from; closed with its last range.
class QueuedFile {
 public:
  // Takes `fd` over.
  explicit QueuedFile(int fd);
  ~QueuedFile();
  QueuedFile(const QueuedFile&) = delete;
  QueuedFile& operator=(const QueuedFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

  // How many are open in the process: each is a descriptor.
  [[nodiscard]] static std::size_t openCount() { return open_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  static std::atomic<std::size_t> open_;
};

class OutputQueue {
 public:
  enum class Progress {
    kDone,     // everything was sent
    kBlocked,  // the socket is full; try again when it has room
    kFailed,   // the connection failed, or a file ended early: the response cannot be completed
  };

  OutputQueue() = default;
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // What a file range or a range of sealed bytes costs in memory, counted
  // with the bytes held (the sealed bytes are shared, not the queue's).
  static constexpr std::size_t kFileRangeCost = sizeof(void*) * 12;

  [[nodiscard]] bool empty() const { return next_ == segments_.size(); }
  // What the queue holds in memory: its bytes, and kFileRangeCost a range.
  [[nodiscard]] std::size_t heldBytes() const { return held_; }
  // Its bytes alone (file ranges not counted).
  [[nodiscard]] std::size_t bytesHeld() const { return bytes_; }
  // The bytes of every queue of the process.
  [[nodiscard]] static std::size_t bytesHeldEverywhere() { return everywhere_.load(std::memory_order_relaxed); }

  void append(std::string_view bytes);
  void appendFile(std::shared_ptr<const QueuedFile> file, std::int64_t offset, std::int64_t length);
  // `length` bytes of `bytes` from `offset`, sent by reference (sendSealedNow).
  void appendSealed(std::shared_ptr<const SealedBytes> bytes, std::size_t offset, std::size_t length);

  // Sends from the front as much as `socket` takes now, without waiting.
  [[nodiscard]] Progress sendSome(int socket);

  // Drops everything held.
  void clear();

 private:
  struct Segment {
    std::string bytes;                        // when `file` and `sealed` are null
    std::size_t sentBytes = 0;
    std::shared_ptr<const QueuedFile> file;
    std::shared_ptr<const SealedBytes> sealed;
    std::int64_t offset = 0;
    std::int64_t length = 0;                  // left to send of the file or sealed range
  };

  void popFront();
  static std::size_t costOf(const Segment& s);

  std::vector<Segment> segments_;
  std::size_t next_ = 0;  // the first segment not sent in full
  std::size_t held_ = 0;
  std::size_t bytes_ = 0;
  static std::atomic<std::size_t> everywhere_;
};

}  // namespace http
