// A published map of facts read by many threads while the next ones are
// copied from it, changed and published, as the digester does once a second.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "digest/digest_state.h"

namespace {

std::string urlOf(int n) { return "/download/b/r/v/" + std::to_string(n) + ".img.xz"; }

TEST(DigestMapConcurrencyTest, ReadersSeeWholeMapsWhileCopiesArePublished) {
  constexpr int kImages = 2000;
  constexpr int kGenerations = 200;
  digest::DigestState state;
  {
    auto first = std::make_shared<digest::DigestMap>();
    first->reserve(kImages);
    for (int i = 0; i < kImages; ++i) first->insert_or_assign(urlOf(i), digest::ImageFacts(i, 0));
    state.publish(std::move(first));
  }
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      int n = r;
      while (!done.load()) {
        auto map = state.snapshot();
        const int i = n++ % kImages;
        auto it = map->find(urlOf(i));
        // Each generation sets one more digest; a digest once set stays.
        if (it == map->end() || it->second.size() != i ||
            (it->second.computed() != nullptr && it->second.computed()->modTime != i)) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (int g = 0; g < kGenerations; ++g) {
    auto next = std::make_shared<digest::DigestMap>(*state.snapshot());
    digest::FileDigest d;
    d.size = g;
    d.modTime = g;
    next->find(urlOf(g))->second.setComputed(d);
    state.publish(std::move(next));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = state.snapshot();
  for (int g = 0; g < kGenerations; ++g) ASSERT_NE(last->at(urlOf(g)).computed(), nullptr);
  EXPECT_EQ(last->at(urlOf(kGenerations)).computed(), nullptr);
}

}  // namespace
