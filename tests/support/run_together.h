// Starting threads at one instant, so that what they do overlaps as much as
// the scheduler allows.
#pragma once

#include <barrier>
#include <thread>
#include <vector>

namespace testing_support {

// Starts `count` threads running `body(index)` released together, and joins them.
template <typename Body>
void runTogether(int count, Body body) {
  std::barrier start(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace testing_support
