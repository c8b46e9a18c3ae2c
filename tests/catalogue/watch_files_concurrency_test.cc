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
#include <deque>
#include <filesystem>
#include <fstream>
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
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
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
  std::optional<WatchItem> next() override { return inner_->next(); }
  void close() override { inner_->close(); }
  std::atomic<int> adds = 0;

 private:
  std::shared_ptr<ChangeWatcher> inner_;
};

// Serves a fixed run of raw inotify bytes through the record parser and the
// delivery rules, then ends its streams. Watches get descriptors 1, 2, ... in
// the order they are added.
class ScriptedWatcher final : public ChangeWatcher {
 public:
  explicit ScriptedWatcher(std::vector<std::string> reads, std::optional<Error> addError = std::nullopt)
      : reads_(reads.begin(), reads.end()), addError_(std::move(addError)) {}
  std::expected<void, Error> add(const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (addError_) return std::unexpected(*addError_);
    table_.insert(++lastWd_, path);
    return {};
  }
  std::optional<WatchItem> next() override {
    std::lock_guard lock(mutex_);
    while (pending_.empty() && !reads_.empty()) {
      ParsedRecords parsed = parseInotifyRecords(reads_.front());
      reads_.pop_front();
      for (const InotifyRecord& record : parsed.records) {
        Delivery delivery = decideDelivery(record, table_);
        if (delivery.watch != Delivery::Watch::keep) table_.forget(delivery.wd);
        if (delivery.event) pending_.push_back(*delivery.event);
        if (delivery.error) pending_.push_back(*delivery.error);
      }
      if (parsed.error) pending_.push_back(*parsed.error);
    }
    if (pending_.empty()) return std::nullopt;
    WatchItem item = pending_.front();
    pending_.pop_front();
    return item;
  }
  void close() override {}

 private:
  std::mutex mutex_;
  std::deque<std::string> reads_;
  std::deque<WatchItem> pending_;
  std::optional<Error> addError_;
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
  void startLoop(std::shared_ptr<ChangeWatcher> watcher = nullptr, std::function<void()> refresh = nullptr) {
    if (!refresh) refresh = [this] { ++refreshes_; };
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
  bool awaitRewatch(int initialAdds, int n = 1) {
    return eventually([&] { return watcher_->adds.load() >= initialAdds + n; });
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
  startLoop();
  for (int i = 0; i < 20; ++i) {
    writeFile(at("image.img.xz"), std::string(i, 'x'));
    ASSERT_EQ(::chmod(at("image.img.xz").c_str(), i % 2 ? 0600 : 0644), 0);
  }
  std::this_thread::sleep_for(3 * kQuiet);
  stopLoop();
  EXPECT_EQ(refreshes_.load(), 0);
  EXPECT_EQ(log(), "");
}

TEST_F(WatchFilesTest, TheLastPathOfABurstIsWatchedAfterTheRescan) {
  testing_support::makeDirs(at("qubrixa7/jammy"));
  startLoop();  // watches images, qubrixa7, jammy
  const int initialAdds = watcher_->adds;
  EXPECT_EQ(initialAdds, 3);
  ASSERT_EQ(::mkdir(at("qubrixa7/jammy/early").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("qubrixa7/jammy/server").c_str(), 0755), 0);
  writeFile(at("qubrixa7/jammy/server/before-watch.img.xz"), "");  // no watch yet: no event
  ASSERT_TRUE(awaitRewatch(initialAdds));
  EXPECT_EQ(refreshes_.load(), 1);

  writeFile(at("qubrixa7/jammy/server/a.img.xz"), "");
  writeFile(at("qubrixa7/jammy/early/b.img.xz"), "");  // "early" was not the last event: unwatched
  ASSERT_TRUE(awaitRewatch(initialAdds, 2));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("파일 시스템 변경 감지: " + at("qubrixa7/jammy/server/a.img.xz") + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("before-watch")));
  EXPECT_THAT(text, Not(HasSubstr("early/b.img.xz")));
  EXPECT_EQ(refreshes_.load(), 2);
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

TEST_F(WatchFilesTest, OverflowFromTheParserLogsOneErrorAndStartsNoRescan) {
  auto scripted = std::make_shared<ScriptedWatcher>(std::vector<std::string>{
      record(1, IN_MODIFY, "image.img.xz"),  // the root is wd 1: write-only
      record(-1, IN_Q_OVERFLOW),
      record(7, IN_CREATE, "unknown-watch"),
      record(1, IN_CREATE, "x").substr(0, 20),  // a truncated read
  });
  startLoop(scripted);
  stopLoop();  // the script ends its streams
  const std::string text = log();
  EXPECT_EQ(countOf(text, "파일 감시 오류: "), 2);
  EXPECT_THAT(text, HasSubstr("파일 감시 오류: inotify event queue overflowed\n"));
  EXPECT_THAT(text, Not(HasSubstr("파일 시스템 변경 감지")));
  EXPECT_EQ(refreshes_.load(), 0);
}

TEST_F(WatchFilesTest, KernelQueueOverflowIsLoggedAndTheLoopGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lower max_queued_events";
  const char* limitPath = "/proc/sys/fs/inotify/max_queued_events";
  std::string saved = testing_support::readFile(limitPath);
  // The limit is taken when an instance is made; other processes see the low
  // value only for this instant.
  std::ofstream(limitPath) << "16\n";
  auto created = ChangeWatcher::create();
  std::ofstream(limitPath) << saved;
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(testing_support::readFile(limitPath), saved);

  watcher_ = std::make_shared<CountingWatcher>(*created);
  ASSERT_TRUE(watcher_->add(root_).has_value());
  for (int i = 0; i < 200; ++i) writeFile(at("f" + std::to_string(i)), "");  // nobody reads yet
  const int initialAdds = watcher_->adds;
  startLoop(watcher_);
  ASSERT_TRUE(awaitRewatch(initialAdds, 2));  // the walk adds the root again (a no-op), then the re-watch
  stopLoop();
  const std::string text = log();
  // The delivery holds one read while nobody takes its items; depending on
  // when that read happened the kernel overflows once or twice. Each overflow
  // is one line, and nothing else is an error.
  const int overflows = countOf(text, "파일 감시 오류: inotify event queue overflowed\n");
  EXPECT_GE(overflows, 1);
  EXPECT_LE(overflows, 2);
  EXPECT_EQ(countOf(text, "파일 감시 오류: "), overflows);
  // The creates read before the overflow still started one rescan.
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
  auto refresh = [&] {
    const int now = ++running;
    for (int seen = mostRunning; now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
    }
    refreshImageList(state, root_, slowLookup);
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
        watchFiles(missing, [] {}, kQuiet);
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
        watchFiles(root_, [] {}, kQuiet);
      },
      testing::ExitedWithCode(1), "파일 감시 디렉토리 추가 실패: open /[^ ]*/images/locked: permission denied\n");
}

TEST_F(WatchFilesDeathTest, AnAddErrorDuringTheWalkEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shell::setLogDescriptor(STDERR_FILENO);
        runWatchLoop(std::make_shared<ScriptedWatcher>(std::vector<std::string>{}, systemError(ENOSPC)), root_,
                     [] {}, kQuiet);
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
        watchFiles(root_, [] {}, kQuiet);
      },
      testing::ExitedWithCode(1), "파일 감시자 생성 실패: too many open files\n");
}

}  // namespace
}  // namespace catalogue
