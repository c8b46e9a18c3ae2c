// The watch loop on a real tree with a short quiet period and a counting
// rescan: debouncing, the re-watch after a rescan, which changes are ignored,
// error lines, and the fatal starts.
#include "catalogue/watch_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "catalogue/inotify_records.h"
#include "catalogue/scan.h"
#include "shell/log.h"
#include "support/process.h"

namespace catalogue {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::chrono::milliseconds kQuiet = 200ms;

// Polls `condition` until it holds or `limit` has passed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Forwards to a real watcher and counts the calls of add(), so a test knows
// when a rescan's re-watch has happened.
class CountingWatcher final : public ChangeWatcher {
 public:
  explicit CountingWatcher(std::shared_ptr<ChangeWatcher> inner) : inner_(std::move(inner)) {}
  std::expected<void, Error> add(const std::string& path) override {
    auto result = inner_->add(path);
    ++adds;
    return result;
  }
  std::expected<void, Error> watchDirectory(const std::string& path) override {
    auto result = inner_->watchDirectory(path);
    ++walkWatches;
    return result;
  }
  std::vector<std::string> watchedPaths() override { return inner_->watchedPaths(); }
  std::optional<WatchItem> next() override { return inner_->next(); }
  void close() override { inner_->close(); }
  std::atomic<int> adds = 0;
  std::atomic<int> walkWatches = 0;

 private:
  std::shared_ptr<ChangeWatcher> inner_;
};

// Serves a fixed run of raw inotify bytes through the record parser and the
// delivery rules, then ends its streams. Watches get descriptors 1, 2, ... in
// the order they are added.
class ScriptedWatcher final : public ChangeWatcher {
 public:
  // With `holdOpen` the streams end only at close(), so timers the script
  // armed get to fire.
  explicit ScriptedWatcher(std::vector<std::string> reads, std::optional<Error> addError = std::nullopt,
                           bool holdOpen = false)
      : reads_(reads.begin(), reads.end()), addError_(std::move(addError)), holdOpen_(holdOpen) {}
  std::expected<void, Error> add(const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (addError_) return std::unexpected(*addError_);
    table_.insert(++lastWd_, path);
    return {};
  }
  std::expected<void, Error> watchDirectory(const std::string& path) override { return add(path); }
  std::vector<std::string> watchedPaths() override {
    std::lock_guard lock(mutex_);
    return table_.paths();
  }
  std::optional<WatchItem> next() override {
    std::unique_lock lock(mutex_);
    while (pending_.empty() && !reads_.empty()) {
      const std::string bytes = std::move(reads_.front());
      reads_.pop_front();
      ParsedRecords parsed = parseInotifyRecords(bytes);
      for (const InotifyRecord& record : parsed.records) {
        if (isNoise(record)) continue;
        Delivery delivery = decideDelivery(record, table_);
        if (delivery.watch != Delivery::Watch::keep) table_.forget(delivery.wd);
        if (delivery.event) pending_.push_back(*delivery.event);
        if (delivery.error) pending_.push_back(*delivery.error);
      }
      if (parsed.error) pending_.push_back(*parsed.error);
    }
    if (pending_.empty()) {
      if (holdOpen_) closed_.wait(lock, [this] { return isClosed_; });
      return std::nullopt;
    }
    WatchItem item = pending_.front();
    pending_.pop_front();
    return item;
  }
  void close() override {
    std::lock_guard lock(mutex_);
    isClosed_ = true;
    closed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable closed_;
  std::deque<std::string> reads_;
  std::deque<WatchItem> pending_;
  std::optional<Error> addError_;
  bool holdOpen_ = false;
  bool isClosed_ = false;
  WatchTable table_;
  int lastWd_ = 0;
};

std::string record(int wd, std::uint32_t mask, const std::string& name = "") {
  const std::uint32_t length = name.empty() ? 0 : static_cast<std::uint32_t>((name.size() + 16) / 16 * 16);
  std::string bytes(kRecordHeaderSize + length, '\0');
  std::memcpy(bytes.data(), &wd, 4);
  std::memcpy(bytes.data() + 4, &mask, 4);
  std::memcpy(bytes.data() + 12, &length, 4);
  std::memcpy(bytes.data() + kRecordHeaderSize, name.data(), name.size());
  return bytes;
}

// Directories below `root`, links not followed.
int directoriesBelow(const std::string& root) {
  int count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    count += entry.symlink_status().type() == std::filesystem::file_type::directory;
  }
  return count;
}

class WatchFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "images";
    testing_support::makeDirs(root_);
    logPath_ = dir_ / "log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(logFd_, 0);
    shell::setLogDescriptor(logFd_);
  }
  void TearDown() override {
    stopLoop();
    shell::setLogDescriptor(STDERR_FILENO);
    ::close(logFd_);
  }

  // Starts the loop on `root_` with a real watcher (or `watcher`).
  void startLoop(std::shared_ptr<ChangeWatcher> watcher = nullptr, Rescan refresh = nullptr) {
    if (!refresh) refresh = [this](const DirectoryHook&) { ++refreshes_; };
    if (!watcher) {
      auto created = ChangeWatcher::create();
      ASSERT_TRUE(created.has_value());
      watcher_ = std::make_shared<CountingWatcher>(*created);
      watcher = watcher_;
    }
    loopWatcher_ = watcher;
    loop_ = std::thread([this, watcher, refresh] { runWatchLoop(watcher, root_, refresh, kQuiet); });
    // The initial walk is done once every directory's add is counted.
    if (watcher_) {
      const int directories = directoriesBelow(root_) + 1;
      ASSERT_TRUE(eventually([&] { return watcher_->adds.load() >= directories; }));
    }
  }
  // Ends the loop; running rescans have finished when this returns.
  void stopLoop() {
    if (loopWatcher_) loopWatcher_->close();
    if (loop_.joinable()) loop_.join();
  }
  // Waits for the re-watch that follows the rescan number `n`.
  bool awaitRewatch(int initialAdds, int n = 1, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return watcher_->adds.load() >= initialAdds + n; }, limit);
  }
  std::string log() const { return testing_support::readFile(logPath_); }
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  TempDir dir_;
  std::string root_;
  std::string logPath_;
  int logFd_ = -1;
  std::atomic<int> refreshes_ = 0;
  std::shared_ptr<CountingWatcher> watcher_;
  std::shared_ptr<ChangeWatcher> loopWatcher_;
  std::thread loop_;
};

TEST_F(WatchFilesTest, ABurstOfChangesGivesOneRescanAndOneLinePerChange) {
  startLoop();
  const int initialAdds = watcher_->adds;
  for (int i = 0; i < 30; ++i) writeFile(at("f" + std::to_string(i)), "");
  ASSERT_TRUE(awaitRewatch(initialAdds));
  std::this_thread::sleep_for(3 * kQuiet);
  EXPECT_EQ(refreshes_.load(), 1);
  const std::string text = log();
  EXPECT_EQ(countOf(text, "파일 시스템 변경 감지: "), 30);
  EXPECT_THAT(text, HasSubstr("파일 시스템 변경 감지: " + at("f29") + "\n"));
  // The created files are plain files that exist: the re-watch succeeds silently.
  EXPECT_THAT(text, Not(HasSubstr("새 디렉토리 감시 추가 실패")));
}

TEST_F(WatchFilesTest, WritesAndAttributeChangesDoNothingAtAll) {
  writeFile(at("image.img.xz"), "");
  writeFile(at("notes.txt"), "");
  startLoop();
  for (int i = 0; i < 20; ++i) {
    writeFile(at("notes.txt"), std::string(i, 'x'));  // a finished write, but of a file no scan reads
    ASSERT_EQ(::truncate(at("image.img.xz").c_str(), i), 0);  // writes without a close
    ASSERT_EQ(::chmod(at("image.img.xz").c_str(), i % 2 ? 0600 : 0644), 0);
  }
  std::this_thread::sleep_for(3 * kQuiet);
  stopLoop();
  EXPECT_EQ(refreshes_.load(), 0);
  EXPECT_EQ(log(), "");
}

TEST_F(WatchFilesTest, AFinishedWriteOfAnImageOrSidecarRescansWithoutALogLine) {
  for (const char* name : {"a.img.xz.md5sum", "a.img.xz"}) {
    SCOPED_TRACE(name);
    writeFile(at(name), "old");
    refreshes_ = 0;
    startLoop();
    const int initialAdds = watcher_->adds;
    writeFile(at(name), "new");  // over the existing file: writes and a close, no create
    ASSERT_TRUE(eventually([&] { return refreshes_.load() == 1; }));
    std::this_thread::sleep_for(3 * kQuiet);
    stopLoop();
    EXPECT_EQ(refreshes_.load(), 1);
    EXPECT_EQ(log(), "");
    // The file existed before: nothing is watched after the rescan.
    EXPECT_EQ(watcher_->adds.load(), initialAdds);
    watcher_.reset();
    loopWatcher_.reset();
  }
}

TEST_F(WatchFilesTest, TheLastPathOfABurstIsWatchedAfterTheRescan) {
  testing_support::makeDirs(at("qubrixa7/jammy"));
  startLoop();  // watches images, qubrixa7, jammy
  const int initialAdds = watcher_->adds;
  EXPECT_EQ(initialAdds, 3);
  writeFile(at("qubrixa7/jammy/a.img.xz"), "");
  ASSERT_TRUE(awaitRewatch(initialAdds));
  EXPECT_EQ(refreshes_.load(), 1);
  // The burst's last qualifying event was the create; the finished write
  // after it put the rescan off without taking over the re-watch.
  EXPECT_THAT(watcher_->watchedPaths(), testing::Contains(at("qubrixa7/jammy/a.img.xz")));
  EXPECT_EQ(countOf(log(), "파일 시스템 변경 감지: "), 1);
}

// A rescan that walks the tree like the real one, watching each directory
// before listing it.
Rescan walkingRescan(const std::string& root, std::atomic<int>& done) {
  return [&root, &done](const DirectoryHook& beforeListing) {
    auto walked = walkTree(
        root, [](const std::string&, const struct stat*, const std::optional<Error>&) -> std::expected<void, Error> { return {}; },
        beforeListing);
    EXPECT_TRUE(walked.has_value());
    ++done;
  };
}

TEST_F(WatchFilesTest, TheRescanWatchesEveryDirectoryOfANewTree) {
  testing_support::makeDirs(at("qubrixa7/jammy"));
  std::atomic<int> rescans = 0;
  startLoop(nullptr, walkingRescan(root_, rescans));
  // Several directories in one burst, one of them already holding a file
  // before any watch could see it.
  testing_support::makeDirs(at("qubrixa7/jammy/server/2024"));
  testing_support::makeDirs(at("qubrixa7/noble/desktop"));
  writeFile(at("qubrixa7/jammy/server/2024/early.img.xz"), "");
  ASSERT_TRUE(eventually([&] { return rescans.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return watcher_->watchedPaths().size() == 7; }));
  EXPECT_EQ(watcher_->watchedPaths(),
            (std::vector<std::string>{root_, at("qubrixa7"), at("qubrixa7/jammy"), at("qubrixa7/jammy/server"),
                                      at("qubrixa7/jammy/server/2024"), at("qubrixa7/noble"),
                                      at("qubrixa7/noble/desktop")}));
  // Each of them now reports its own changes.
  writeFile(at("qubrixa7/noble/desktop/b.img.xz"), "");
  writeFile(at("qubrixa7/jammy/server/2024/c.img.xz"), "");
  ASSERT_TRUE(eventually([&] { return rescans.load() == 2; }));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("파일 시스템 변경 감지: " + at("qubrixa7/noble/desktop/b.img.xz") + "\n"));
  EXPECT_THAT(text, HasSubstr("파일 시스템 변경 감지: " + at("qubrixa7/jammy/server/2024/c.img.xz") + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("새 디렉토리 감시 추가 실패")));
}

TEST_F(WatchFilesTest, ARenamedDirectoryIsWatchedUnderItsNewNameWithEverythingBelowIt) {
  testing_support::makeDirs(at("board/old/variant/deep"));
  testing_support::makeDirs(dir_ / "outside/tree/inner");
  std::atomic<int> rescans = 0;
  startLoop(nullptr, walkingRescan(root_, rescans));
  std::filesystem::rename(at("board/old"), at("board/new"));
  std::filesystem::rename(dir_ / "outside/tree", at("board/moved-in"));
  ASSERT_TRUE(eventually([&] { return rescans.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return watcher_->watchedPaths().size() == 7; }));
  EXPECT_EQ(watcher_->watchedPaths(),
            (std::vector<std::string>{root_, at("board"), at("board/moved-in"), at("board/moved-in/inner"),
                                      at("board/new"), at("board/new/variant"), at("board/new/variant/deep")}));
  writeFile(at("board/new/variant/deep/a.img.xz"), "");
  EXPECT_TRUE(eventually([&] {
    return log().find("파일 시스템 변경 감지: " + at("board/new/variant/deep/a.img.xz") + "\n") != std::string::npos;
  }));
  ASSERT_TRUE(eventually([&] { return rescans.load() == 2; }));
  // Moved out of the tree: its watches go with it.
  std::filesystem::rename(at("board/new"), dir_ / "gone");
  ASSERT_TRUE(eventually([&] { return rescans.load() == 3; }));
  EXPECT_EQ(watcher_->watchedPaths(), (std::vector<std::string>{root_, at("board"), at("board/moved-in"),
                                                                at("board/moved-in/inner")}));
}

TEST_F(WatchFilesTest, RemovingAWatchedDirectoryRescansSilently) {
  testing_support::makeDirs(at("board/codename"));
  startLoop();
  const int initialAdds = watcher_->adds;
  ASSERT_EQ(::rmdir(at("board/codename").c_str()), 0);
  ASSERT_TRUE(awaitRewatch(initialAdds));
  stopLoop();
  const std::string text = log();
  // Reported once, by the parent's watch.
  EXPECT_EQ(countOf(text, "파일 시스템 변경 감지: "), 1);
  EXPECT_THAT(text, HasSubstr("파일 시스템 변경 감지: " + at("board/codename") + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("새 디렉토리 감시 추가 실패")));
  EXPECT_EQ(refreshes_.load(), 1);
}

TEST_F(WatchFilesTest, RemovingTheRootRescansAndTheAddFailsSilently) {
  testing_support::makeDirs(at("board"));
  startLoop();
  const int initialAdds = watcher_->adds;
  std::filesystem::remove_all(root_);
  // board's removal (reported by the root) and the root's own: one burst.
  ASSERT_TRUE(awaitRewatch(initialAdds));
  std::this_thread::sleep_for(3 * kQuiet);
  ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);  // nothing watches the new root
  writeFile(at("late"), "");
  std::this_thread::sleep_for(3 * kQuiet);
  stopLoop();
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("파일 시스템 변경 감지: " + root_ + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("late")));
  EXPECT_THAT(text, Not(HasSubstr("새 디렉토리 감시 추가 실패")));
  EXPECT_EQ(refreshes_.load(), 1);
}

TEST_F(WatchFilesTest, AFailedReWatchOtherThanMissingIsLogged) {
  testing_support::makeDirs(at("board"));
  startLoop();
  const int initialAdds = watcher_->adds;
  // The last event names a path below a plain file: the add fails with ENOTDIR.
  writeFile(at("plain"), "");
  ASSERT_EQ(::symlink((at("plain") + "/below").c_str(), at("board/dangling").c_str()), 0);
  ASSERT_TRUE(awaitRewatch(initialAdds));
  stopLoop();
  // board/dangling leads to plain/below, below a file that is no directory.
  EXPECT_THAT(log(), HasSubstr("새 디렉토리 감시 추가 실패: not a directory\n"));
}

// Every directory below `root` and the root itself, links not followed, ascending.
std::vector<std::string> directoriesOf(const std::string& root) {
  std::vector<std::string> all = {root};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.symlink_status().type() == std::filesystem::file_type::directory) all.push_back(entry.path());
  }
  std::sort(all.begin(), all.end());
  return all;
}

TEST_F(WatchFilesTest, OverlappingRescansLeaveEveryDirectoryWatchedAndNothingElse) {
  testing_support::makeDirs(at("b1/c1/v1"));
  testing_support::makeDirs(at("b2"));
  testing_support::makeDirs(dir_ / "outside/tree/inner");
  std::atomic<int> started = 0, finished = 0, running = 0, mostRunning = 0;
  std::atomic<bool> firstHeld = false, secondDone = false;
  // The first rescan stops in its walk just before it watches b2 and goes on
  // only once a second rescan has run from start to end beside it.
  auto refresh = [&](const DirectoryHook& beforeListing) {
    const int n = ++started;
    const int now = ++running;
    for (int seen = mostRunning; now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
    }
    auto walked = walkTree(
        root_, [](const std::string&, const struct stat*, const std::optional<Error>&) -> std::expected<void, Error> { return {}; },
        [&](const std::string& path) {
          if (n == 1 && path == at("b2")) {
            firstHeld = true;
            eventually([&] { return secondDone.load(); });
          }
          return beforeListing(path);
        });
    EXPECT_TRUE(walked.has_value()) << walked.error().message;
    --running;
    if (n == 2) secondDone = true;
    ++finished;
  };
  startLoop(nullptr, refresh);
  writeFile(at("b1/c1/v1/a.img.xz"), "");
  ASSERT_TRUE(eventually([&] { return firstHeld.load(); }));
  // While the first rescan is held, the part it has walked changes under it:
  // a watched tree renamed and grown, a tree moved in from outside.
  std::filesystem::rename(at("b1"), at("b3"));
  testing_support::makeDirs(at("b3/c1/new/deep"));
  testing_support::makeDirs(at("b2/x/y"));
  std::filesystem::rename(dir_ / "outside/tree", at("b2/moved"));
  ASSERT_TRUE(eventually([&] { return finished.load() == 2; }));
  std::this_thread::sleep_for(3 * kQuiet);  // room for a wrong further rescan
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(mostRunning.load(), 2);
  EXPECT_EQ(watcher_->watchedPaths(), directoriesOf(root_));
  EXPECT_THAT(log(), Not(HasSubstr("새 디렉토리 감시 추가 실패")));
}

TEST_F(WatchFilesTest, AnOverflowIsLoggedAndRescansTheTreeOnceItIsQuiet) {
  auto scripted = std::make_shared<ScriptedWatcher>(
      std::vector<std::string>{
          record(1, IN_MODIFY, "image.img.xz"),  // the root is wd 1: write-only
          record(-1, IN_Q_OVERFLOW),
          record(7, IN_CREATE, "unknown-watch"),
          record(1, IN_CREATE, "x").substr(0, 20),  // a truncated read
      },
      std::nullopt, true);
  startLoop(scripted);
  ASSERT_TRUE(eventually([&] { return refreshes_.load() == 1; }));
  std::this_thread::sleep_for(3 * kQuiet);
  stopLoop();
  const std::string text = log();
  EXPECT_EQ(countOf(text, "파일 감시 오류: "), 2);
  EXPECT_THAT(text, HasSubstr("파일 감시 오류: inotify event queue overflowed\n"));
  EXPECT_THAT(text, Not(HasSubstr("파일 시스템 변경 감지")));
  // Only the overflow arms the timer; the short read does not.
  EXPECT_EQ(refreshes_.load(), 1);
}

TEST_F(WatchFilesTest, KernelQueueOverflowIsLoggedAndTheLoopGoesOn) {
  auto created = ChangeWatcher::create();
  ASSERT_TRUE(created.has_value());
  watcher_ = std::make_shared<CountingWatcher>(*created);
  ASSERT_TRUE(watcher_->add(root_).has_value());
  // Nobody takes items yet, so delivery holds at most one read (16,384 records
  // of these names) while the kernel queues at most 16,384 more (its default
  // limit, left alone): 25,000 files make 50,000 records (a create and a
  // finished write each), so the queue overflows.
  for (int i = 0; i < 25000; ++i) writeFile(at("f" + std::to_string(i)), "");
  const int initialAdds = watcher_->adds;
  startLoop(watcher_);
  // Logging 25,000 change lines and walking 25,000 files takes several
  // seconds under ThreadSanitizer on an idle machine, many more on a loaded one.
  ASSERT_TRUE(awaitRewatch(initialAdds, 2, 120s));  // the walk adds the root again (a no-op), then the re-watch
  stopLoop();
  const std::string text = log();
  // The delivery holds one read while nobody takes its items; depending on
  // when that read happened the kernel overflows once or twice. Each overflow
  // is one line, and nothing else is an error.
  const int overflows = countOf(text, "파일 감시 오류: inotify event queue overflowed\n");
  EXPECT_GE(overflows, 1);
  EXPECT_LE(overflows, 2);
  EXPECT_EQ(countOf(text, "파일 감시 오류: "), overflows);
  // The creates read before the overflow and the overflow itself make one
  // burst: one rescan, after which the last create's path is watched.
  EXPECT_EQ(refreshes_.load(), 1);
}

TEST_F(WatchFilesTest, OverlappingRescansEachPublishAndTheLastToFinishWins) {
  testing_support::makeDirs(at("qubrixa7/jammy/server"));
  AppState state;
  std::atomic<int> running = 0, mostRunning = 0;
  // A slow count lookup makes a scan outlast the quiet period.
  auto slowLookup = [](std::string_view) -> std::expected<std::int64_t, std::string> {
    std::this_thread::sleep_for(1s);
    return 0;
  };
  auto refresh = [&](const DirectoryHook& beforeListing) {
    const int now = ++running;
    for (int seen = mostRunning; now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
    }
    refreshImageList(state, root_, slowLookup, beforeListing);
    --running;
    ++refreshes_;
  };
  std::atomic<bool> stopReading = false;
  std::thread reader([&] {  // index requests meanwhile
    while (!stopReading) {
      std::size_t images = 0;
      auto snapshot = state.snapshot();  // held: the loop must not outlive it
      for (const auto& [board, list] : *snapshot) images += list.size();
      EXPECT_LE(images, 2u);
    }
  });
  startLoop(nullptr, refresh);
  writeFile(at("qubrixa7/jammy/server/a.img.xz"), "");
  ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
  // The first rescan is under way; a second burst's rescan starts beside it.
  writeFile(at("qubrixa7/jammy/server/b.img.xz"), "");
  ASSERT_TRUE(eventually([&] { return refreshes_.load() == 2; }));
  stopReading = true;
  reader.join();
  EXPECT_EQ(mostRunning.load(), 2);
  EXPECT_EQ(countOf(log(), "이미지 목록 갱신 완료."), 2);
  // The later scan saw both images and finished last.
  auto images = state.snapshot();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ(images->begin()->second.size(), 2u);
}

using WatchFilesDeathTest = WatchFilesTest;

TEST_F(WatchFilesDeathTest, AMissingRootEndsTheProcessWithTheWalkError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string missing = dir_ / "missing";
  EXPECT_EXIT(
      {
        shell::setLogDescriptor(STDERR_FILENO);
        watchFiles(missing, [](const DirectoryHook&) {}, kQuiet);
      },
            // The child runs the test afresh, in a temporary directory of its own.
      testing::ExitedWithCode(1), "파일 감시 디렉토리 추가 실패: lstat /[^ ]*/missing: no such file or directory\n");
}

TEST_F(WatchFilesDeathTest, AnUnlistableDirectoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  testing_support::makeDirs(at("locked"));
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
  EXPECT_EXIT(
      {
        shell::setLogDescriptor(STDERR_FILENO);
        watchFiles(root_, [](const DirectoryHook&) {}, kQuiet);
      },
      testing::ExitedWithCode(1), "파일 감시 디렉토리 추가 실패: open /[^ ]*/images/locked: permission denied\n");
}

TEST_F(WatchFilesDeathTest, AnAddErrorDuringTheWalkEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shell::setLogDescriptor(STDERR_FILENO);
        runWatchLoop(std::make_shared<ScriptedWatcher>(std::vector<std::string>{}, systemError(ENOSPC)), root_,
                     [](const DirectoryHook&) {}, kQuiet);
      },
      testing::ExitedWithCode(1), "파일 감시 디렉토리 추가 실패: no space left on device\n");
}

TEST_F(WatchFilesDeathTest, NoInotifyInstanceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shell::setLogDescriptor(STDERR_FILENO);
        // No descriptor left for the inotify instance.
        rlimit limit{};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        watchFiles(root_, [](const DirectoryHook&) {}, kQuiet);
      },
      testing::ExitedWithCode(1), "파일 감시자 생성 실패: too many open files\n");
}

}  // namespace
}  // namespace catalogue
