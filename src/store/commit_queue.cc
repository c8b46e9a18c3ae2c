#include "store/commit_queue.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "store/short_slice.h"

namespace store {

// The increments that one commit carries, shared by their callers and by the
// caller that runs the commit, so it outlives every wake-up sent to it.
struct CommitQueue::Batch {
  // Filled under the queue's lock while the batch is queued; fixed once taken.
  std::vector<Increment*> entries;
  // Set to 1 when the first caller is to run the batch's commit, or once a
  // commit that took it late has ended (then `done` is set first); the first
  // caller alone waits on it.
  std::atomic<std::uint32_t> lead{0};
  // Set to 1 once the commit has ended and every result is set; the other callers wait on it.
  std::atomic<std::uint32_t> done{0};
};

CommitQueue::CommitQueue(std::size_t maxBatch, CommitBatch commit, GatherLimits gather)
    : maxBatch_(std::max<std::size_t>(maxBatch, 1)), commit_(std::move(commit)), gather_(gather) {}

std::expected<void, Error> CommitQueue::increment(std::string_view path,
                                                  std::chrono::steady_clock::time_point deadline) {
  Increment mine{path, deadline};
  std::shared_ptr<Batch> batch;
  bool first = false;
  bool runNow = false;
  bool wakeGatherer = false;
  {
    std::lock_guard lock(mutex_);
    if (queued_.empty() || queued_.back()->entries.size() >= maxBatch_) {
      queued_.push_back(std::make_shared<Batch>());
      queued_.back()->entries.reserve(std::min<std::size_t>(maxBatch_, 64));
    }
    batch = queued_.back();
    batch->entries.push_back(&mine);
    first = batch->entries.size() == 1;
    ++arrivedSince_;
    if (!committing_) {
      // Nothing queued while no commit runs: the batch just made is the only one.
      committing_ = true;
      queued_.pop_front();
      endFrom_ = std::chrono::steady_clock::now();
      runNow = true;
    } else if (gathering_ && gathered()) {
      gathering_ = false;
      wakeGatherer = true;
    }
  }
  if (wakeGatherer) gatherWake_.notify_one();
  // The thread that runs the batch's commit, or may, runs sooner after each
  // of its wake-ups than the callers woken meanwhile (short_slice.h).
  std::optional<ShortSlice> slice;
  if (runNow || first) slice.emplace();
  if (runNow) {
    run(batch);
  } else if (first) {
    // The batch's commit is this caller's to run once the one before has
    // ended, unless that one took the batch late and carried it.
    batch->lead.wait(0, std::memory_order_acquire);
    if (batch->done.load(std::memory_order_acquire) == 0) run(batch);
  } else {
    while (batch->done.load(std::memory_order_acquire) == 0) batch->done.wait(0, std::memory_order_acquire);
  }
  return std::move(mine.result);
}

void CommitQueue::run(const std::shared_ptr<Batch>& batch) {
  // The callers of `batch` wait until `done`, so their increments live while
  // the commit runs without the lock.
  commit_(batch->entries);
  std::shared_ptr<Batch> next;
  std::vector<std::shared_ptr<Batch>> late;
  {
    std::lock_guard lock(mutex_);
    late.swap(takenLate_);
    const auto now = std::chrono::steady_clock::now();
    lastCarried_ = batch->entries.size();
    for (const auto& carried : late) lastCarried_ += carried->entries.size();
    lastEnd_ = now;
    lastTime_ = now - endFrom_;
    arrivedSince_ = 0;
    if (queued_.empty()) {
      committing_ = false;
    } else {
      next = std::move(queued_.front());
      queued_.pop_front();
      endFrom_ = now;
    }
  }
  if (next) {
    next->lead.store(1, std::memory_order_release);
    next->lead.notify_one();
  }
  for (const auto& carried : late) {
    carried->done.store(1, std::memory_order_release);
    carried->done.notify_all();
    carried->lead.store(1, std::memory_order_release);
    carried->lead.notify_one();
  }
  batch->done.store(1, std::memory_order_release);
  batch->done.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> CommitQueue::gatherUntil(std::size_t carried) {
  if (lastCarried_ < gather_.after) return std::nullopt;
  // They do not all come back at once; most of them is enough.
  gatherTarget_ = lastCarried_ - lastCarried_ / 8;
  gatherCarried_ = carried;
  if (gathered()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::duration<double> share = lastTime_ * gather_.share;
  const auto until = lastEnd_ + (share < gather_.most
                                     ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(share)
                                     : std::chrono::steady_clock::duration(gather_.most));
  // None back yet, or at the pace so far the rest would come too late: they
  // are not coming back together, and waiting would only delay this commit.
  if (now >= until || arrivedSince_ == 0) return std::nullopt;
  const auto rest = static_cast<std::chrono::steady_clock::rep>(gatherTarget_ - arrivedSince_);
  if ((now - lastEnd_) * rest / static_cast<std::chrono::steady_clock::rep>(arrivedSince_) > until - now) {
    return std::nullopt;
  }
  return until;
}

bool CommitQueue::gathered() const {
  return arrivedSince_ >= gatherTarget_ ||
         (!queued_.empty() && gatherCarried_ + queued_.front()->entries.size() >= maxBatch_);
}

std::span<Increment* const> CommitQueue::takeLate(std::size_t carried) {
  std::unique_lock lock(mutex_);
  if (auto until = gatherUntil(carried)) {
    gathering_ = true;
    gatherWake_.wait_until(lock, *until, [this] { return gathered(); });
    gathering_ = false;
  }
  endFrom_ = std::chrono::steady_clock::now();
  if (queued_.empty() || carried + queued_.front()->entries.size() > maxBatch_) return {};
  // Popped, the batch takes no more callers: its entries stay as they are.
  takenLate_.push_back(std::move(queued_.front()));
  queued_.pop_front();
  return takenLate_.back()->entries;
}

std::size_t CommitQueue::queuedCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& batch : queued_) count += batch->entries.size();
  return count;
}

}  // namespace store
