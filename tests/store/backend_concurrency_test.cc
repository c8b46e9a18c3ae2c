// Concurrent increments on both back-ends: every successful call is in the
// table exactly once, and a failed commit costs only the increments it carried.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "store/postgres.h"
#include "support/run_together.h"

namespace {

using store_testing::BackendTest;
using store_testing::Kind;
using testing_support::runTogether;

TEST_P(BackendTest, SixtyFourIncrementsOfANewPathAtOnceCountSixtyFour) {
  const std::string path = "/download/rpi5/noble/desktop/new.img.xz";
  runTogether(64, [&](int) {
    if (auto done = store_->increment(path); !done) ADD_FAILURE() << done.error().message;
  });
  EXPECT_EQ(countOf(path), 64);
  EXPECT_EQ(rawQuery("SELECT count(*) FROM downloads"), "1");
}

TEST_P(BackendTest, ManyThreadsOnManyPathsGiveExactTotals) {
  constexpr int kThreads = 32;
  constexpr int kPerThread = 100;
  constexpr int kPaths = 13;
  auto pathOf = [](int thread, int i) { return "/download/p" + std::to_string((thread * 7 + i * 3) % kPaths); };
  std::map<std::string, std::int64_t> want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) ++want[pathOf(t, i)];
  // Lookups run beside the increments and only ever see counts rise.
  std::atomic<int> writersLeft{kThreads};
  runTogether(kThreads + 2, [&](int t) {
    if (t >= kThreads) {
      std::int64_t last = 0;
      while (writersLeft.load() > 0) {
        auto count = store_->lookup(pathOf(0, 0));
        ASSERT_TRUE(count) << count.error().message;
        EXPECT_GE(*count, last);
        last = *count;
      }
      return;
    }
    for (int i = 0; i < kPerThread; ++i) {
      if (auto done = store_->increment(pathOf(t, i)); !done) ADD_FAILURE() << done.error().message;
    }
    --writersLeft;
  });
  for (const auto& [path, count] : want) {
    SCOPED_TRACE(path);
    EXPECT_EQ(countOf(path), count);
  }
  EXPECT_EQ(rawQuery("SELECT count(*) FROM downloads"), std::to_string(kPaths));
}

TEST_P(BackendTest, AFailedCommitCostsOnlyTheIncrementsItCarried) {
  // The server (or the file) refuses one row; every commit that carries it
  // fails whole, the others go through, and the table holds exactly the
  // increments whose callers were told they succeeded.
  if (isPostgres()) {
    rawQuery(
        "CREATE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.path = '/download/poison' THEN RAISE EXCEPTION 'poisoned row'; END IF; RETURN NEW; END $$;"
        "CREATE TRIGGER poison BEFORE INSERT ON downloads FOR EACH ROW EXECUTE FUNCTION poison();");
  } else {
    rawQuery(
        "CREATE TRIGGER poison BEFORE INSERT ON downloads WHEN NEW.path = '/download/poison' "
        "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END");
  }
  constexpr int kThreads = 24;
  constexpr int kPerThread = 40;
  constexpr int kPaths = 5;
  std::vector<std::atomic<std::int64_t>> succeeded(kPaths);
  std::atomic<int> poisoned{0};
  runTogether(kThreads, [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (t == 0 && i % 10 == 0) {
        auto done = store_->increment("/download/poison");
        EXPECT_FALSE(done);
        if (!done) {
          EXPECT_EQ(done.error().message, "poisoned row");
          ++poisoned;
        }
      }
      const int p = (t + i) % kPaths;
      auto done = store_->increment("/download/" + std::to_string(p));
      if (done) {
        ++succeeded[p];
      } else {
        EXPECT_EQ(done.error().message, "poisoned row");
      }
    }
  });
  EXPECT_EQ(poisoned.load(), kPerThread / 10);
  std::int64_t total = 0;
  for (int p = 0; p < kPaths; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(countOf("/download/" + std::to_string(p)), succeeded[p].load());
    total += succeeded[p].load();
  }
  EXPECT_GT(total, kThreads * kPerThread / 2);
  EXPECT_EQ(countOf("/download/poison"), 0);
  // The connections of the failed commits are fit for the next ones.
  increment("/download/after");
  EXPECT_EQ(countOf("/download/after"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, testing::Values(Kind::sqlite, Kind::postgres),
                         store_testing::kindName);

TEST(PostgresConcurrency, TextsTheServerWouldRefuseFailAloneInASharedCommit) {
  auto* server = testing_support::sharedPostgres();
  if (server == nullptr) GTEST_SKIP() << testing_support::postgresMissingReason();
  const std::string database = server->createDatabase();
  auto store = store::openPostgres(server->uri(database)).value();
  ASSERT_TRUE(store->createTable());
  constexpr int kThreads = 32;
  std::atomic<int> refused{0};
  runTogether(kThreads, [&](int t) {
    for (int i = 0; i < 20; ++i) {
      const bool bad = (t + i) % 8 == 0;
      auto done = store->increment(bad ? std::string("/download/\xFF") : std::string("/download/good"));
      if (bad) {
        EXPECT_FALSE(done);
        ++refused;
      } else {
        EXPECT_TRUE(done) << done.error().message;
      }
    }
  });
  EXPECT_EQ(store->lookup("/download/good").value_or(-1), kThreads * 20 - refused.load());
}

}  // namespace

namespace {

TEST(PostgresConcurrency, InstancesStartingTogetherAllFindOrCreateTheTable) {
  // CREATE TABLE IF NOT EXISTS from several sessions at once can fail on the
  // server's own catalogue; hosts started together must all come up.
  auto* server = testing_support::sharedPostgres();
  if (server == nullptr) GTEST_SKIP() << testing_support::postgresMissingReason();
  for (int round = 0; round < 3; ++round) {
    const std::string database = server->createDatabase();
    std::vector<std::shared_ptr<store::PostgresStore>> stores;
    for (int i = 0; i < 8; ++i) stores.push_back(store::openPostgres(server->uri(database)).value());
    runTogether(8, [&](int i) {
      auto created = stores[i]->createTable();
      EXPECT_TRUE(created) << created.error().message;
    });
  }
}

}  // namespace
