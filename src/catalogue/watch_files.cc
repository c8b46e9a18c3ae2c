#include "catalogue/watch_files.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <variant>
#include <vector>

#include "catalogue/timer.h"
#include "catalogue/walk.h"
#include "shell/log.h"

namespace catalogue {
namespace {

// Only these kinds change what the scan would find; writes and attribute
// changes of a file in place do not (create | remove | rename = 13).
constexpr std::uint32_t kRescanKinds = opCreate | opRemove | opRename;

// A watch on every directory of the tree, the root included, as the walk names it.
std::expected<void, Error> watchTree(ChangeWatcher& watcher, const std::string& root) {
  // Only the type of each entry matters here, which the listing tells.
  return walkEntries(root, [&watcher](const WalkEntry& entry,
                                      const std::optional<Error>& error) -> std::expected<void, Error> {
    if (error) return std::unexpected(*error);
    if (entry.type != EntryType::directory) return {};
    return watcher.add(entry.path);
  });
}

}  // namespace

void debouncedRefresh(ChangeWatcher& watcher, const ChangeEvent& event, const Rescan& refresh) {
  // A directory the walk cannot watch is logged and the scan goes on: its
  // images are still catalogued, only their later changes go unseen. Once the
  // user's watch limit is reached every further directory fails alike, so each
  // kind of failure is logged once per rescan, with the first path it hit.
  std::vector<int> reported;
  refresh([&watcher, &reported](const std::string& path) -> std::expected<void, Error> {
    auto watched = watcher.watchDirectory(path);
    if (watched || watched.error().sysErrno == ENOENT) return {};
    if (std::find(reported.begin(), reported.end(), watched.error().sysErrno) == reported.end()) {
      reported.push_back(watched.error().sysErrno);
      shell::logf("새 디렉토리 감시 추가 실패: %v", {watched.error().message});
    }
    return {};
  });
  // Only a created, removed or renamed entry names a path the walk may not
  // have watched (a plain file, a path through a link).
  if ((event.ops & kRescanKinds) == 0) return;
  auto added = watcher.add(event.path);
  // The path is often gone by now (a removed or renamed entry): nothing to watch.
  if (!added && added.error().sysErrno != ENOENT) {
    shell::logf("새 디렉토리 감시 추가 실패: %v", {added.error().message});
  }
}

void runWatchLoop(const std::shared_ptr<ChangeWatcher>& watcher, const std::string& root, Rescan refresh,
                  std::chrono::nanoseconds quietPeriod) {
  if (auto walked = watchTree(*watcher, root); !walked) {
    shell::fatalf("파일 감시 디렉토리 추가 실패: %v", {walked.error().message});
  }

  // Declared before the timer slot: its destructor waits for rescans still running.
  TimerThreads timers;
  std::shared_ptr<OneShotTimer> timer;
  ChangeEvent timerEvent;  // the event the pending timer carries
  // (Re)arms the one quiet-period timer for `event`.
  auto arm = [&](const ChangeEvent& event) {
    // A rescan that has started keeps running; only a pending one is replaced.
    if (timer) timer->stop();
    timer.reset();
    auto started = timers.start(quietPeriod, [watcher, event, refresh] { debouncedRefresh(*watcher, event, refresh); });
    if (!started) {
      shell::logOperands({"파일 감시 오류:", started.error().message});
      return;
    }
    timer = std::move(*started);
    timerEvent = event;
  };
  // Puts the rescan off as a qualifying change would, but leaves the choice of
  // the path watched after it to the burst's last qualifying change, if it
  // has one still pending.
  auto postpone = [&](ChangeEvent event) {
    if (timer && timer->stop()) event = timerEvent;
    arm(event);
  };
  while (std::optional<WatchItem> item = watcher->next()) {
    if (const Error* error = std::get_if<Error>(&*item)) {
      shell::logOperands({"파일 감시 오류:", error->message});
      // The lost records may have been any change at all: look at the whole
      // tree once it is quiet.
      if (error->eventsLost) postpone(ChangeEvent{root, 0});
      continue;
    }
    const ChangeEvent& event = std::get<ChangeEvent>(*item);
    if (event.ops & kRescanKinds) {
      shell::logf("파일 시스템 변경 감지: %s", {event.path});
      arm(event);
    } else if (event.ops & opFinishedWrite) {
      postpone(event);
    }
  }
  watcher->close();
  // With the watcher closed the rescan's add could only fail.
  if (timer) timer->stop();
}

void watchFiles(const std::string& root, Rescan refresh, std::chrono::nanoseconds quietPeriod) {
  auto watcher = ChangeWatcher::create();
  if (!watcher) shell::fatalf("파일 감시자 생성 실패: %v", {watcher.error().message});
  runWatchLoop(*watcher, root, std::move(refresh), quietPeriod);
}

}  // namespace catalogue
