#include "store/short_slice.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace {

store::ThreadScheduling now() {
  auto scheduling = store::threadScheduling();
  EXPECT_TRUE(scheduling);
  return scheduling.value_or(store::ThreadScheduling{});
}

TEST(ShortSlice, ChangesOnlyTheSliceAndGivesTheDefaultBack) {
  // On a thread of its own with a nice value of its own, which must stay.
  std::thread([] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5), 0);
    const auto before = now();
    {
      store::ShortSlice slice;
      EXPECT_TRUE(slice.held());
      const auto during = now();
      EXPECT_EQ(during.policy, before.policy);
      EXPECT_EQ(during.nice, 5);
      // Kernels that keep a slice per thread report the one asked for.
      if (during.sliceNanoseconds != before.sliceNanoseconds) {
        EXPECT_EQ(during.sliceNanoseconds, 100'000u);
      }
    }
    const auto after = now();
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.nice, 5);
    EXPECT_EQ(after.sliceNanoseconds, before.sliceNanoseconds);
  }).join();
}

TEST(ShortSlice, LeavesAThreadOfAnotherPolicyAlone) {
  std::thread([] {
    sched_param none{};
    ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &none), 0);
    {
      store::ShortSlice slice;
      EXPECT_FALSE(slice.held());
      EXPECT_EQ(now().policy, static_cast<std::uint32_t>(SCHED_IDLE));
    }
    EXPECT_EQ(now().policy, static_cast<std::uint32_t>(SCHED_IDLE));
  }).join();
}

}  // namespace
