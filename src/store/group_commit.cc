#include "store/group_commit.h"

#include <algorithm>

#include "store/sqlite_handle.h"

namespace store {
namespace {

// The lock wait left until `deadline`, in whole milliseconds rounded up, and
// never 0 (which would turn the busy handler off and fail at once).
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, kBusyTimeoutMs));
}

std::expected<void, Error> upsertAll(sqlite3* connection, std::span<Increment* const> batch) {
  auto statement = prepare(connection, upsertSQL);
  if (!statement) return std::unexpected(statement.error());
  for (const Increment* increment : batch) {
    if (auto bound = bindText(statement->get(), 1, increment->path); !bound) return std::unexpected(bound.error());
    if (auto done = step(statement->get()); !done) return std::unexpected(done.error());
    sqlite3_reset(statement->get());
  }
  return {};
}

std::expected<void, Error> runTransaction(sqlite3* connection, std::span<Increment* const> batch,
                                          std::chrono::steady_clock::time_point deadline) {
  sqlite3_busy_timeout(connection, millisecondsLeft(deadline));
  if (auto begun = execAll(connection, "BEGIN IMMEDIATE"); !begun) return begun;
  if (auto applied = upsertAll(connection, batch); !applied) return applied;
  // COMMIT may wait again, for readers to let go; the same deadline holds.
  sqlite3_busy_timeout(connection, millisecondsLeft(deadline));
  return execAll(connection, "COMMIT");
}

}  // namespace

std::expected<void, Error> commitIncrements(sqlite3* connection, std::span<Increment* const> batch, bool& reusable) {
  reusable = true;
  if (batch.empty()) return {};
  auto earliest = std::ranges::min(batch, {}, &Increment::deadline)->deadline;
  auto committed = runTransaction(connection, batch, earliest);
  // The error text was taken above; a failed BEGIN leaves no transaction, and
  // SQLite may already have rolled back after some failures of a step.
  if (!committed && !sqlite3_get_autocommit(connection)) {
    if (!execAll(connection, "ROLLBACK") || !sqlite3_get_autocommit(connection)) reusable = false;
  }
  sqlite3_busy_timeout(connection, kBusyTimeoutMs);
  return committed;
}

}  // namespace store
