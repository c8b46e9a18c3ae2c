#include "store/group_commit.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/sqlite_handle.h"

namespace store {
namespace {

// The lock wait left until `deadline`, in whole milliseconds rounded up, and
// never 0 (which would turn the busy handler off and fail at once).
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, kBusyTimeoutMs));
}

// Adds `?2` to the count of `?1`: the upsert's effect for a path that comes
// several times in one batch, in one step.
constexpr std::string_view kAddSQL =
    "INSERT INTO downloads (path, count) VALUES (?1, ?2) "
    "ON CONFLICT(path) DO UPDATE SET count = count + excluded.count";

// Each path of the batch once, with how many times it came, in order of first
// arrival. A batch is mostly a few paths many times over.
std::vector<std::pair<std::string_view, std::int64_t>> tally(std::span<Increment* const> batch) {
  std::vector<std::pair<std::string_view, std::int64_t>> paths;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const Increment* increment : batch) {
    auto [at, added] = index.try_emplace(increment->path, paths.size());
    if (added) {
      paths.emplace_back(increment->path, 1);
    } else {
      ++paths[at->second].second;
    }
  }
  return paths;
}

// Runs the connection's kept statement of `sql` to its end.
std::expected<void, Error> runKept(sqlite3* connection, std::string_view sql) {
  auto statement = reuse(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto done = step(statement->get()); !done) return std::unexpected(done.error());
  return {};
}

// The statements are the connection's kept ones: compiling them would
// otherwise be part of every commit.
std::expected<void, Error> upsertAll(sqlite3* connection, std::span<Increment* const> batch) {
  if (batch.size() == 1) {
    auto statement = reuse(connection, upsertSQL);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bindText(statement->get(), 1, batch.front()->path); !bound) return std::unexpected(bound.error());
    if (auto done = step(statement->get()); !done) return std::unexpected(done.error());
    return {};
  }
  auto statement = reuse(connection, kAddSQL);
  if (!statement) return std::unexpected(statement.error());
  for (const auto& [path, times] : tally(batch)) {
    if (auto bound = bindText(statement->get(), 1, path); !bound) return std::unexpected(bound.error());
    if (sqlite3_bind_int64(statement->get(), 2, times) != SQLITE_OK) return std::unexpected(errorOf(connection));
    if (auto done = step(statement->get()); !done) return std::unexpected(done.error());
    sqlite3_reset(statement->get());
  }
  return {};
}

std::expected<void, Error> runTransaction(sqlite3* connection, std::span<Increment* const> batch,
                                          const TakeLate& takeLate, std::chrono::steady_clock::time_point deadline) {
  sqlite3_busy_timeout(connection, millisecondsLeft(deadline));
  if (auto begun = runKept(connection, "BEGIN IMMEDIATE"); !begun) return begun;
  if (auto applied = upsertAll(connection, batch); !applied) return applied;
  // Those queued meanwhile come in on the same sync. Their deadlines are
  // later than the batch's: the earliest stays the batch's.
  if (std::span<Increment* const> late = takeLate ? takeLate() : std::span<Increment* const>{}; !late.empty()) {
    if (auto applied = upsertAll(connection, late); !applied) return applied;
  }
  // COMMIT may wait again, for readers to let go; the same deadline holds.
  sqlite3_busy_timeout(connection, millisecondsLeft(deadline));
  return runKept(connection, "COMMIT");
}

}  // namespace

std::expected<void, Error> commitIncrements(sqlite3* connection, std::span<Increment* const> batch,
                                            const TakeLate& takeLate, bool& reusable) {
  reusable = true;
  if (batch.empty()) return {};
  auto earliest = std::ranges::min(batch, {}, &Increment::deadline)->deadline;
  auto committed = runTransaction(connection, batch, takeLate, earliest);
  // The error text was taken above; a failed BEGIN leaves no transaction, and
  // SQLite may already have rolled back after some failures of a step.
  if (!committed && !sqlite3_get_autocommit(connection)) {
    if (!execAll(connection, "ROLLBACK") || !sqlite3_get_autocommit(connection)) reusable = false;
  }
  sqlite3_busy_timeout(connection, kBusyTimeoutMs);
  return committed;
}

}  // namespace store
