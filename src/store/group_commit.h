// One write transaction that carries a batch of increments (group commit).
//
//   store::Increment a{"/download/a.img.xz", deadline}, b{"/download/b.img.xz", deadline};
//   store::Increment* batch[] = {&a, &b};
//   bool reusable = true;
//   if (auto done = store::commitIncrements(connection, batch, {}, reusable); !done) ...  // neither applied
//
// The disk allows a few thousand commits a second, far fewer than the download
// route can answer; increments that wait while one commit runs therefore share
// the next one. CommitQueue forms the batches.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <functional>
#include <span>

#include "store/commit_queue.h"
#include "store/store.h"

namespace store {

// The increments a commit takes on just before it ends its transaction.
using TakeLate = std::function<std::span<Increment* const>()>;

// Runs BEGIN IMMEDIATE, one upsert per distinct path of `batch` that adds how
// many times the path came (upsertSQL itself for a batch of one), the same for
// what `takeLate` (when set) gives then, and COMMIT, on `connection`. Each
// statement that may wait for a lock waits at most until the earliest deadline
// of the batch; the connection's own busy timeout is restored afterwards. On
// any failure the transaction is rolled back, so none of the batch is applied,
// and the error is that of the failed statement. False in `reusable` means the
// connection may still be inside a transaction and must be closed, not pooled.
[[nodiscard]] std::expected<void, Error> commitIncrements(sqlite3* connection, std::span<Increment* const> batch,
                                                          const TakeLate& takeLate, bool& reusable);

}  // namespace store
