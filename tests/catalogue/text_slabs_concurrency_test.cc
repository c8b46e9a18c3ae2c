// The text slabs used from several threads at once: texts made on one thread
// and dropped on another, slots and slabs reused meanwhile, every live text
// intact.
#include "catalogue/text_slabs.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "catalogue/file_info.h"

namespace catalogue {
namespace {

std::string textOf(int thread, int i) {
  // Sizes from a few bytes to past the largest slot.
  const int n = i < 0 ? -i : i;
  return std::string(static_cast<std::size_t>(n % 97 == 0 ? 1500 : 3 + n % 120), static_cast<char>('a' + thread)) +
         std::to_string(i);
}

TEST(TextSlabsConcurrency, TextsMadeAndDroppedOnSeveralThreadsStayIntact) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20'000;
  const TextSlabStats before = textSlabStats();
  std::vector<std::vector<SharedText>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        SharedText text(textOf(t, i));
        if (i % 2 == 0) kept[t].push_back(std::move(text));  // the others go at once
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  // Each thread drops half of what another made and makes new texts meanwhile.
  std::vector<std::vector<SharedText>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& theirs = kept[(t + 1) % kThreads];
      for (std::size_t i = 1; i < theirs.size(); i += 2) {
        theirs[i] = SharedText();
        made[t].emplace_back(textOf(t, -static_cast<int>(i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < kept[t].size(); ++i) {
      if (i % 2 == 1) continue;
      ASSERT_EQ(kept[t][i].view(), textOf(t, static_cast<int>(2 * i)));
    }
    for (std::size_t k = 0; k < made[t].size(); ++k) {
      ASSERT_EQ(made[t][k].view(), textOf(t, -static_cast<int>(2 * k + 1)));
    }
  }
  kept.clear();
  made.clear();
  EXPECT_EQ(textSlabStats().liveTexts, before.liveTexts);
}

}  // namespace
}  // namespace catalogue
