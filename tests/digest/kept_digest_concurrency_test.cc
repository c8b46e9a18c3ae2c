// keepDigest's slabs: digests made and dropped on several threads at once,
// freed slots taken again, every live digest intact.
#include "digest/kept_digest.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Every field follows from n, so a digest that was overwritten or mixed with another shows up. For
// n = 6: size 6, modTime -6, extractSize 42, stored true; for n = 7 the extract fields stay empty
// and stored is false.
digest::FileDigest numbered(std::int64_t n) {
  digest::FileDigest d;
  d.size = n;
  d.modTime = -n;
  d.sha256 = digest::sha256Of(std::to_string(n));
  if (n % 3 == 0) {
    d.extractSize = n * 7;
    d.extractSha256 = digest::sha256Of("x" + std::to_string(n));
  }
  d.stored = n % 2 == 0;
  return d;
}

void expectNumbered(const digest::FileDigest& d, std::int64_t n) {
  const digest::FileDigest want = numbered(n);
  ASSERT_EQ(d.size, want.size);
  EXPECT_EQ(d.modTime, want.modTime);
  EXPECT_EQ(d.sha256, want.sha256);
  EXPECT_EQ(d.extractSize, want.extractSize);
  EXPECT_EQ(d.extractSha256, want.extractSha256);
  EXPECT_EQ(d.stored, want.stored);
}

TEST(KeptDigest, ManyThreadsMakeAndDropDigestsAndTheKeptOnesStayIntact) {
  constexpr int kThreads = 4;
  constexpr std::int64_t kEach = 20'000;  // several slabs
  std::vector<std::vector<std::shared_ptr<const digest::FileDigest>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread appends only to
    // kept[t], so the lists need no lock.
    threads.emplace_back([&, t] {
      for (std::int64_t i = 0; i < kEach; ++i) {
        // Gives the threads disjoint ranges: t = 2, i = 5 is 40005.
        const std::int64_t n = t * kEach + i;
        auto d = digest::keepDigest(numbered(n));
        if (i % 2 == 0) kept[t].push_back(std::move(d));  // the others go at once, their slots reused
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  // Each thread drops the digests another one made, then makes new ones.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The last thread wraps round to list 0, so each list again has a single user.
      auto& theirs = kept[(t + 1) % kThreads];
      for (std::size_t i = 1; i < theirs.size(); i += 2) theirs[i].reset();
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::shared_ptr<const digest::FileDigest>> again;
  // Negative numbers cannot match any earlier digest, so a slot handed out while still in use
  // would fail one of the checks below.
  for (std::int64_t n = 0; n < kEach; ++n) again.push_back(digest::keepDigest(numbered(-1 - n)));
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < kept[t].size(); ++i) {
      if (!kept[t][i]) continue;
      // Only even i were kept, so position i holds number 2 * i of its thread: t = 1, i = 4 is
      // 20008.
      expectNumbered(*kept[t][i], t * kEach + static_cast<std::int64_t>(2 * i));
    }
  }
  for (std::int64_t n = 0; n < kEach; ++n) expectNumbered(*again[static_cast<std::size_t>(n)], -1 - n);
}

}  // namespace
