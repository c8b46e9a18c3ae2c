// The thread that reads and hashes image files, at idle CPU and I/O priority
// (SCHED_IDLE, the idle I/O class), one file at a time.
//
//   digest::Hasher hasher;
//   hasher.submit(path);
//   while (!(result = hasher.wait(100ms))) { ... hasher.bytesDone() ... }
//
// It takes no lock that a request thread could wait for: a thread at idle
// priority may stay off the processor for a long time while the machine is
// busy, and a lock it held meanwhile would stall everyone behind it. So all
// publishing, logging and database work stays with the caller, and the only
// lock here is shared with the caller alone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "digest/image_digest.h"

namespace digest {

class Hasher {
 public:
  using Result = std::expected<ComputedDigest, DigestError>;

  Hasher();
  ~Hasher();  // stops the file being read and waits for the thread
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // Starts on `path`; the previous result must have been taken.
  void submit(std::string path);
  // The result of the submitted file, once it is there; nullopt after `timeout`.
  [[nodiscard]] std::optional<Result> wait(std::chrono::milliseconds timeout);
  // Stops the file being read (its result is then DigestFailure::stopped).
  void cancel() { cancel_.store(true); }
  // Bytes of the current file read so far.
  [[nodiscard]] std::int64_t bytesDone() const { return bytesDone_.load(std::memory_order_relaxed); }

  // The thread's id once it runs (0 before), and why lowering its priority
  // failed (empty when it did not), for the caller to log.
  [[nodiscard]] pid_t threadId() const { return threadId_.load(); }
  [[nodiscard]] std::string priorityFailure();

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> job_;
  std::optional<Result> result_;
  std::string priorityFailure_;
  std::atomic<bool> cancel_{false};
  std::atomic<std::int64_t> bytesDone_{0};
  std::atomic<pid_t> threadId_{0};
  std::jthread thread_;
};

}  // namespace digest
