#include "catalogue/watch_files.h"

#include <cerrno>
#include <optional>
#include <variant>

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
  return walkTree(root, [&watcher](const std::string& path, const struct stat* status,
                                   const std::optional<Error>& error) -> std::expected<void, Error> {
    if (error) return std::unexpected(*error);
    if (!S_ISDIR(status->st_mode)) return {};
    return watcher.add(path);
  });
}

}  // namespace

void debouncedRefresh(ChangeWatcher& watcher, const ChangeEvent& event, const std::function<void()>& refresh) {
  refresh();
  auto added = watcher.add(event.path);
  // The path is often gone by now (a removed or renamed entry): nothing to watch.
  if (!added && added.error().sysErrno != ENOENT) {
    shell::logf("새 디렉토리 감시 추가 실패: %v", {added.error().message});
  }
}

void runWatchLoop(const std::shared_ptr<ChangeWatcher>& watcher, const std::string& root,
                  std::function<void()> refresh, std::chrono::nanoseconds quietPeriod) {
  if (auto walked = watchTree(*watcher, root); !walked) {
    shell::fatalf("파일 감시 디렉토리 추가 실패: %v", {walked.error().message});
  }

  // Declared before the timer slot: its destructor waits for rescans still running.
  TimerThreads timers;
  std::shared_ptr<OneShotTimer> timer;
  while (std::optional<WatchItem> item = watcher->next()) {
    if (const Error* error = std::get_if<Error>(&*item)) {
      shell::logOperands({"파일 감시 오류:", error->message});
      continue;
    }
    const ChangeEvent& event = std::get<ChangeEvent>(*item);
    if ((event.ops & kRescanKinds) == 0) continue;
    shell::logf("파일 시스템 변경 감지: %s", {event.path});
    // A rescan that has started keeps running; only a pending one is replaced.
    if (timer) timer->stop();
    timer.reset();
    auto started = timers.start(quietPeriod, [watcher, event, refresh] { debouncedRefresh(*watcher, event, refresh); });
    if (!started) {
      shell::logOperands({"파일 감시 오류:", started.error().message});
      continue;
    }
    timer = std::move(*started);
  }
  watcher->close();
  // With the watcher closed the rescan's add could only fail.
  if (timer) timer->stop();
}

void watchFiles(const std::string& root, std::function<void()> refresh, std::chrono::nanoseconds quietPeriod) {
  auto watcher = ChangeWatcher::create();
  if (!watcher) shell::fatalf("파일 감시자 생성 실패: %v", {watcher.error().message});
  runWatchLoop(*watcher, root, std::move(refresh), quietPeriod);
}

}  // namespace catalogue
