// Increments per second through the store, from one thread and from many,
// next to the plain single-writer loop that bounds one connection on this disk:
// one prepared upsert stepped and reset, each step its own autocommit
// transaction, with the store's connection settings.
//
//   build/<dir>/bench/store_bench [--benchmark_filter=...]
//
// The plain loop also reports the spread of its commit times (p50_us, p99_us,
// p999_us, max_us): a commit is the disk's durable write cycle (the journal
// created, synced with its directory, the database written and synced, the
// journal deleted), the least time a counted request can wait.
//
// The database files go to a fresh directory below $STORE_BENCH_DIR (default
// $TMPDIR, else /tmp); it is removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/store.h"

namespace {

constexpr int kPaths = 64;

const std::string& benchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("STORE_BENCH_DIR");
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/store-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

std::string pathOf(int i) { return "/download/bench/board/noble/server/image-" + std::to_string(i % kPaths) + ".img.xz"; }

void rawSingleWriter(benchmark::State& state) {
  const std::string file = benchDir() + "/raw.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK)
    std::abort();
  sqlite3_exec(db, "PRAGMA busy_timeout=5000; PRAGMA locking_mode=NORMAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, std::string(store::createTableSQL).c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* upsert = nullptr;
  if (sqlite3_prepare_v2(db, store::upsertSQL.data(), static_cast<int>(store::upsertSQL.size()), &upsert, nullptr) !=
      SQLITE_OK)
    std::abort();
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back(pathOf(i));
  int i = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    const std::string& path = paths[i++ % kPaths];
    const auto start = std::chrono::steady_clock::now();
    sqlite3_bind_text(upsert, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    if (sqlite3_step(upsert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(upsert);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (!micros.empty()) {
    std::ranges::sort(micros);
    auto at = [&](double share) { return micros[static_cast<std::size_t>(share * static_cast<double>(micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["p999_us"] = at(0.999);
    state.counters["max_us"] = micros.back();
  }
  sqlite3_finalize(upsert);
  sqlite3_close_v2(db);
}
BENCHMARK(rawSingleWriter)->Name("raw_sqlite_single_writer")->UseRealTime()->MinTime(2.0);

std::shared_ptr<store::Database> sharedStore() {
  static const std::shared_ptr<store::Database> database = [] {
    auto opened = store::openDatabase(benchDir() + "/store.db");
    if (!opened || !store::exec(**opened, store::createTableSQL)) std::abort();
    return *opened;
  }();
  return database;
}

void storeIncrement(benchmark::State& state) {
  auto database = sharedStore();
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back(pathOf(i + state.thread_index()));
  int i = 0;
  std::int64_t failed = 0;
  for (auto _ : state) {
    if (!store::incrementDownloadCount(*database, paths[i++ % kPaths])) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}
BENCHMARK(storeIncrement)->Name("store_increment")->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(64)->Threads(256);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("database directory", benchDir());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(benchDir(), ignored);
  return 0;
}
