#include "store/short_slice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace store {
namespace {

// The kernel's struct sched_attr (its first version, which every kernel
// that has the call takes); the C library has no declaration of it.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
};

constexpr std::uint64_t kResetOnFork = 0x01;

// What the thread asks for: a tenth of a millisecond, the shortest the
// kernel grants (its default is a few milliseconds).
constexpr std::uint64_t kSliceNanoseconds = 100'000;

std::optional<SchedAttr> current() {
  SchedAttr attr;
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0U) != 0) return std::nullopt;
  return attr;
}

bool setSlice(std::uint32_t policy, std::int32_t nice, std::uint64_t flags, std::uint64_t nanoseconds) {
  SchedAttr attr;
  attr.policy = policy;
  attr.flags = flags;
  attr.nice = nice;
  // 0 gives the kernel's default slice back.
  attr.runtime = nanoseconds;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0U) == 0;
}

}  // namespace

ShortSlice::ShortSlice() {
  auto attr = current();
  // Only the time-sharing policies have a slice to ask for; the nice value is
  // passed as it is, so that it stays.
  if (!attr || (attr->policy != SCHED_OTHER && attr->policy != SCHED_BATCH)) return;
  policy_ = attr->policy;
  nice_ = attr->nice;
  flags_ = attr->flags & kResetOnFork;
  held_ = setSlice(policy_, nice_, flags_, kSliceNanoseconds);
}

ShortSlice::~ShortSlice() {
  if (held_) (void)setSlice(policy_, nice_, flags_, 0);
}

std::optional<ThreadScheduling> threadScheduling() {
  auto attr = current();
  if (!attr) return std::nullopt;
  return ThreadScheduling{attr->policy, attr->nice, attr->runtime};
}

}  // namespace store
