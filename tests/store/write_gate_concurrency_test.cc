#include "store/write_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// While readers hold the gate, a writer that waits for it keeps new readers
// out: a read that arrives now waits for that write instead of overtaking it,
// so overlapping reads cannot hold the store's commits off for good.
TEST(WriteGateConcurrencyTest, AWaitingWriterGoesBeforeNewReaders) {
  store::WriteGate gate;
  std::shared_lock first(gate);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock write(gate);
    wrote = true;
  });
  // The writer is waiting once a new read is refused.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    if (gate.try_lock_shared()) {
      gate.unlock_shared();
      std::this_thread::sleep_for(1ms);
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "a new reader still got in beside a waiting writer";
  EXPECT_FALSE(wrote);
  first.unlock();
  writer.join();
  EXPECT_TRUE(wrote);
  // Free again: readers share it.
  std::shared_lock a(gate);
  EXPECT_TRUE(gate.try_lock_shared());
  gate.unlock_shared();
}

}  // namespace
