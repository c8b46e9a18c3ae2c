// The queue that groups concurrent increments into shared commits, whatever
// database runs the commits.
//
//   store::CommitQueue queue(1000, [&](std::span<store::Increment* const> batch) {
//     ...one transaction; set every entry's `result`...
//   });
//   if (auto done = queue.increment(path, deadline); !done) ...   // that commit's result
//
// A commit costs a round of the disk (and for a server a round trip), so the
// increments that arrive while one commit runs queue up, and one of their
// callers then hands the whole queue, in arrival order, to the next commit (at
// most maxBatch of them). Every caller returns only after the commit that
// carried its increment has ended, with the result that commit set for it.
// One commit runs at a time. The callers of a batch wait on the batch itself,
// not on the queue's lock, so a commit of many increments wakes them all at
// once and the lock stays free for the callers that arrive meanwhile.
//
// A commit may also take, just before it ends its transaction, the
// increments that queued up while it was being prepared (takeLate()): they
// would otherwise wait for the whole of this commit and then for their own.
// Callers in a closed loop come back together once a commit releases them;
// when the commit before carried many and most of them are not back yet but
// are coming back fast enough, takeLate() first waits for them a little (a
// share of the time the last commit took to end, at most a few hundred
// microseconds: GatherLimits), so that one commit carries them all instead of
// two that each wait for the other. After a commit of only a few it does not
// wait, so a lone caller pays nothing.
//
// The caller that runs a commit, or is next in line to, asks for a short
// scheduler slice meanwhile (short_slice.h): the commit's thread then runs
// soon after each of its syncs rather than after the callers just woken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace store {

// One caller's increment, owned by the waiting caller and shared with the
// commit that carries it.
struct Increment {
  // The caller's text, valid while the caller waits.
  std::string_view path;
  // When the caller's lock wait runs out.
  std::chrono::steady_clock::time_point deadline;
  // Set by the commit that carried it, before its callers are woken.
  std::expected<void, Error> result{};
};

// How long takeLate() may wait for the callers of the last commit, counted
// from its end: `share` of the time that commit took to end, at most `most`.
struct GatherLimits {
  // Only after a commit that carried at least this many.
  std::size_t after = 8;
  double share = 0.5;
  std::chrono::microseconds most{500};
};

class CommitQueue {
 public:
  // Runs one commit of `batch` and sets the `result` of each of its entries.
  // Called without the queue's lock, on the thread of one of the callers.
  using CommitBatch = std::function<void(std::span<Increment* const> batch)>;

  CommitQueue(std::size_t maxBatch, CommitBatch commit, GatherLimits gather = {});
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  // Queues `path` for the next commit and waits until a commit that carried it
  // has ended; returns the result that commit set for it.
  [[nodiscard]] std::expected<void, Error> increment(std::string_view path,
                                                     std::chrono::steady_clock::time_point deadline);

  // For the commit under way, called from within CommitBatch: takes the
  // next queued batch whole, when it fits within maxBatch beside the
  // `carried` increments that commit has already, so that this commit
  // carries it too; empty when nothing waits or it would not fit. The commit
  // must set the result of every increment it takes; their callers return
  // once it has ended. May first wait a little for the callers the last
  // commit released (see above).
  [[nodiscard]] std::span<Increment* const> takeLate(std::size_t carried);

  // Increments waiting for a commit to take them (not those being committed).
  [[nodiscard]] std::size_t queuedCount() const;

 private:
  struct Batch;

  // Commits `batch`, which is no longer queued, hands the next queued batch to
  // its first caller and wakes the callers of `batch`.
  void run(const std::shared_ptr<Batch>& batch);
  // Under the lock: when takeLate() is to stop waiting for the callers of the
  // last commit to come back, or nothing when it is not to wait.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> gatherUntil(std::size_t carried);
  // Under the lock: enough of them are back, or the front batch would no
  // longer fit beside what the commit carries.
  [[nodiscard]] bool gathered() const;

  const std::size_t maxBatch_;
  const CommitBatch commit_;
  const GatherLimits gather_;
  // The batches not yet taken, in arrival order, each of at most maxBatch_
  // increments; new callers join the last. `committing_` is true while a
  // commit runs or has been handed to the first caller of the next batch; a
  // caller that finds it false runs the commit of its own batch at once.
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Batch>> queued_;
  bool committing_ = false;
  // The batches the commit under way took with takeLate().
  std::vector<std::shared_ptr<Batch>> takenLate_;

  // What the gathering goes by: how many the last commit carried, when it
  // ended, how long it took to end (from its late take, or from its start
  // when it took none), and how many callers have come since.
  std::size_t lastCarried_ = 0;
  std::chrono::steady_clock::time_point lastEnd_{};
  std::chrono::steady_clock::duration lastTime_{};
  std::size_t arrivedSince_ = 0;
  // When the commit under way started, or made its late take.
  std::chrono::steady_clock::time_point endFrom_{};
  // While takeLate() waits: for how many arrivals, beside how many carried;
  // the caller that completes them wakes it.
  bool gathering_ = false;
  std::size_t gatherTarget_ = 0;
  std::size_t gatherCarried_ = 0;
  std::condition_variable gatherWake_;
};

}  // namespace store
