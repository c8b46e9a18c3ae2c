// watchFiles: rescans the catalogue 2 s after the image tree stops changing.
//
// Every directory under the root gets an inotify watch at start. An entry
// created, removed or renamed in a watched directory logs one line and
// (re)arms a single quiet-period timer; so do, without the line, the end of a
// write of an image or a sidecar and a queue overflow (which may have lost
// any change). When the timer fires, its own thread runs the scan, whose walk
// watches each directory before listing it, so the rescan leaves the whole
// tree watched; then it watches the path of the event that armed it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "catalogue/change_watcher.h"

namespace catalogue {

// The quiet period after the last qualifying change before the rescan.
inline constexpr std::chrono::nanoseconds kQuietPeriod = std::chrono::seconds(2);

// A rescan: a whole scan whose walk calls `beforeListing` for each directory
// before it lists it.
using Rescan = std::function<void(const DirectoryHook& beforeListing)>;

// Runs the watch loop for shell::imageRootPath; returns only when the watcher's
// streams end. Fatal when the watcher cannot start or the initial walk fails.
void watchFiles();

// The same for `root`, with `refresh` as the rescan and `quietPeriod` as the
// debounce delay. Fatal "파일 감시자 생성 실패: %v" when no watcher can be made.
void watchFiles(const std::string& root, Rescan refresh, std::chrono::nanoseconds quietPeriod);

// The part of watchFiles after the watcher exists: watches every directory of
// the walk of `root` (fatal "파일 감시 디렉토리 추가 실패: %v" on the first
// error), then takes events and errors until the watcher's streams end, closes
// the watcher and returns. A timer still pending then is cancelled; a rescan
// already running is waited for.
void runWatchLoop(const std::shared_ptr<ChangeWatcher>& watcher, const std::string& root, Rescan refresh,
                  std::chrono::nanoseconds quietPeriod);

// The timer's action: `refresh`, watching every directory its walk visits,
// then, for an event of a created, removed or renamed entry, a watch on
// `event.path`. A failed watch is logged as "새 디렉토리 감시 추가 실패: %v"
// unless the path does not exist; the scan goes on without that watch.
void debouncedRefresh(ChangeWatcher& watcher, const ChangeEvent& event, const Rescan& refresh);

}  // namespace catalogue
