// ChangeWatcher over inotify: one delivery thread polls the inotify descriptor
// and an eventfd that close() signals, parses what it reads and hands each
// item to the consumer through a one-slot rendezvous.
#include "catalogue/change_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "catalogue/inotify_records.h"
#include "base/path.h"

namespace catalogue {
namespace {

// Room for a whole kernel queue per read: the default limit is 16384 records,
// of 16 bytes plus a name padded to 16 or 32 for the names a tree holds, so a
// burst is drained in a few reads rather than thousands.
constexpr std::size_t kReadBufferSize = 512 * 1024;

// How long delivery waits after draining the queue before it looks again. A
// copy makes a record per block written (two once the file has a watch of its
// own), some 300,000 a second on a fast disk: in 5 ms the kernel queues about
// 1,500 of them, far below its default limit of 16,384, and a change reaches
// the watch loop at most 5 ms later, against a quiet period of 2 s.
constexpr int kBatchPauseMs = 5;

Error callError(std::string_view call, int errnum) {
  Error error = systemError(errnum);
  error.message = std::string(call) + ": " + error.message;
  return error;
}

class InotifyWatcher final : public ChangeWatcher {
 public:
  InotifyWatcher(int inotifyFd, int wakeFd) : inotifyFd_(inotifyFd), wakeFd_(wakeFd) {}
  ~InotifyWatcher() override { close(); }
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  void startDelivery() { delivery_ = std::thread([this] { deliver(); }); }

  std::expected<void, Error> add(const std::string& path) override;
  std::expected<void, Error> watchDirectory(const std::string& path) override;
  std::vector<std::string> watchedPaths() override;
  std::optional<WatchItem> next() override;
  void close() override;

 private:
  void deliver();
  bool deliverRecords(std::string_view bytes);
  bool apply(const InotifyRecord& record);
  // Removes the watch `wd` from the kernel; the error of a failure other than
  // the watch being gone already. Under watchMutex_.
  std::optional<Error> removeWatch(int wd);
  // Waits until next() takes `item`; false once the watcher is closed.
  bool handOver(WatchItem item);
  bool isClosed();

  // Guards the watch set and the descriptors' lifetime: add() and the
  // delivery's inotify_rm_watch never race with close() closing them.
  std::mutex watchMutex_;
  WatchTable table_;
  int inotifyFd_;
  int wakeFd_;
  bool fdsOpen_ = true;

  // The rendezvous between delivery and the consumer.
  std::mutex streamMutex_;
  std::condition_variable slotChanged_;
  std::optional<WatchItem> slot_;
  bool closed_ = false;

  std::thread delivery_;
};

std::expected<void, Error> InotifyWatcher::add(const std::string& rawPath) {
  const std::string path = base::cleanPath(rawPath);
  std::lock_guard lock(watchMutex_);
  if (!fdsOpen_ || isClosed()) return std::unexpected(Error{"change watcher is closed", 0});
  if (table_.watches(path)) return {};
  const int wd = ::inotify_add_watch(inotifyFd_, path.c_str(), kWatchMask);
  if (wd < 0) return std::unexpected(systemError(errno));
  // A wd the set already holds is the same file under another path: the first
  // path stays (insert ignores it).
  table_.insert(wd, path);
  return {};
}

std::expected<void, Error> InotifyWatcher::watchDirectory(const std::string& rawPath) {
  const std::string path = base::cleanPath(rawPath);
  std::lock_guard lock(watchMutex_);
  if (!fdsOpen_ || isClosed()) return std::unexpected(Error{"change watcher is closed", 0});
  // Asked every time: a name in the set may stand for a directory that has
  // been replaced since, and the kernel answers a watched one with its wd.
  const int wd = ::inotify_add_watch(inotifyFd_, path.c_str(), kWatchMask);
  if (wd < 0) {
    const int errnum = errno;
    return std::unexpected(callError("inotify_add_watch " + path, errnum));
  }
  table_.confirm(wd, path);
  return {};
}

std::vector<std::string> InotifyWatcher::watchedPaths() {
  std::lock_guard lock(watchMutex_);
  return table_.paths();
}

std::optional<WatchItem> InotifyWatcher::next() {
  std::unique_lock lock(streamMutex_);
  slotChanged_.wait(lock, [this] { return closed_ || slot_.has_value(); });
  if (closed_) return std::nullopt;
  std::optional<WatchItem> item = std::move(slot_);
  slot_.reset();
  slotChanged_.notify_all();
  return item;
}

void InotifyWatcher::close() {
  {
    std::lock_guard lock(streamMutex_);
    if (closed_) return;
    closed_ = true;
    slot_.reset();
  }
  slotChanged_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (delivery_.joinable()) {
    if (delivery_.get_id() == std::this_thread::get_id()) {
      // Delivery never calls out, but if it ever did it must not join itself;
      // it sees closed_ and returns without touching the descriptors again.
      delivery_.detach();
    } else {
      delivery_.join();
    }
  }
  std::lock_guard lock(watchMutex_);
  ::close(inotifyFd_);
  ::close(wakeFd_);
  fdsOpen_ = false;
}

bool InotifyWatcher::isClosed() {
  std::lock_guard lock(streamMutex_);
  return closed_;
}

bool InotifyWatcher::handOver(WatchItem item) {
  std::unique_lock lock(streamMutex_);
  slotChanged_.wait(lock, [this] { return closed_ || !slot_.has_value(); });
  if (closed_) return false;
  slot_ = std::move(item);
  slotChanged_.notify_all();
  slotChanged_.wait(lock, [this] { return closed_ || !slot_.has_value(); });
  return !closed_;
}

void InotifyWatcher::deliver() {
  // One buffer for the watcher's life, on the heap: too big for a thread's stack.
  const auto buffer = std::make_unique_for_overwrite<inotify_event[]>(kReadBufferSize / sizeof(inotify_event));
  char* const bytes = reinterpret_cast<char*>(buffer.get());
  while (!isClosed()) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (!handOver(callError("poll", errno))) return;
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Read until the queue is empty before polling again.
    while (!isClosed()) {
      const ssize_t n = ::read(inotifyFd_, bytes, kReadBufferSize);
      if (n < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        if (!handOver(callError("read", errno))) return;
        break;
      }
      if (!deliverRecords(std::string_view(bytes, static_cast<std::size_t>(n)))) return;
    }
    // After activity, let the kernel gather the next records for a moment (or
    // merge repeats of one) so that a long copy is read in big batches instead
    // of a read and a poll for every few records. Close still ends the pause.
    pollfd wake{wakeFd_, POLLIN, 0};
    if (::poll(&wake, 1, kBatchPauseMs) > 0) return;
  }
}

// False once the watcher is closed.
bool InotifyWatcher::deliverRecords(std::string_view bytes) {
  bool open = true;
  std::optional<Error> error = forEachInotifyRecord(bytes, [&](const InotifyRecord& record) {
    if (open && !isNoise(record)) open = apply(record);
  });
  if (open && error) open = handOver(std::move(*error));
  return open;
}

std::optional<Error> InotifyWatcher::removeWatch(int wd) {
  // EINVAL: the kernel has dropped the watch already.
  if (::inotify_rm_watch(inotifyFd_, wd) != 0 && errno != EINVAL) return callError("inotify_rm_watch", errno);
  return std::nullopt;
}

// Decides and updates the watch set under the lock, then hands over outside it
// so that add() never waits for the consumer.
bool InotifyWatcher::apply(const InotifyRecord& record) {
  Delivery delivery;
  {
    std::lock_guard lock(watchMutex_);
    delivery = decideDelivery(record, table_);
    if (delivery.watch == Delivery::Watch::remove && fdsOpen_) {
      // A moved directory takes the directories below it along; their watches
      // would go on reporting under names that no longer exist, or from
      // outside the tree. The rescan the move starts watches them again
      // under their new names.
      for (const int below : table_.watchesBelow(*table_.pathOf(delivery.wd))) {
        if (auto error = removeWatch(below); error && !delivery.error) delivery.error = std::move(error);
        table_.forget(below);
      }
      if (auto error = removeWatch(delivery.wd); error) delivery.error = std::move(error);
    }
    if (delivery.watch != Delivery::Watch::keep) table_.forget(delivery.wd);
  }
  if (delivery.event && !handOver(std::move(*delivery.event))) return false;
  if (delivery.error && !handOver(std::move(*delivery.error))) return false;
  return true;
}

}  // namespace

std::expected<std::shared_ptr<ChangeWatcher>, Error> ChangeWatcher::create() {
  const int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd < 0) return std::unexpected(systemError(errno));
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    Error error = systemError(errno);
    ::close(inotifyFd);
    return std::unexpected(std::move(error));
  }
  auto watcher = std::make_shared<InotifyWatcher>(inotifyFd, wakeFd);
  try {
    watcher->startDelivery();
  } catch (const std::system_error& failure) {
    watcher->close();
    return std::unexpected(systemError(failure.code().value()));
  }
  return watcher;
}

}  // namespace catalogue
