#include "digest/hasher.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace digest {
namespace {

// ioprio_set(2) has no C library wrapper, and the kernel's header is C only.
constexpr int kIoprioWhoProcess = 1;  // "who" is a thread id; 0: the calling thread
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

// Hashing competes with downloads for the processor and the disk; it takes
// only what they leave. Gives what failed, empty when both worked.
std::string lowerPriority() {
  std::string failed;
  sched_param param{};
  if (const int rc = pthread_setschedparam(pthread_self(), SCHED_IDLE, &param); rc != 0) {
    failed = std::string("SCHED_IDLE: ") + std::strerror(rc);
  }
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) != 0) {
    if (!failed.empty()) failed += "; ";
    failed += std::string("ioprio: ") + std::strerror(errno);
  }
  return failed;
}

}  // namespace

Hasher::Hasher() : thread_([this](std::stop_token stop) { run(stop); }) {}

Hasher::~Hasher() {
  cancel_.store(true);
  thread_.request_stop();
  changed_.notify_all();
}  // the jthread joins

void Hasher::submit(std::string path) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(path);
    result_.reset();
    cancel_.store(false);
    bytesDone_.store(0, std::memory_order_relaxed);
  }
  changed_.notify_all();
}

std::optional<Hasher::Result> Hasher::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return result_.has_value(); })) return std::nullopt;
  std::optional<Result> result = std::move(result_);
  result_.reset();
  return result;
}

std::string Hasher::priorityFailure() {
  std::lock_guard lock(mutex_);
  return priorityFailure_;
}

void Hasher::run(std::stop_token stop) {
  threadId_ = static_cast<pid_t>(::syscall(SYS_gettid));
  pthread_setname_np(pthread_self(), "digester");
  std::string failed = lowerPriority();
  {
    std::lock_guard lock(mutex_);
    priorityFailure_ = std::move(failed);
  }
  for (;;) {
    std::string path;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return job_.has_value() || stop.stop_requested(); });
      if (stop.stop_requested()) return;
      path = std::move(*job_);
      job_.reset();
    }
    Result result = computeImageDigest(path, [&](std::int64_t done) {
      bytesDone_.store(done, std::memory_order_relaxed);
      return !cancel_.load() && !stop.stop_requested();
    });
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
    }
    changed_.notify_all();
  }
}

}  // namespace digest
