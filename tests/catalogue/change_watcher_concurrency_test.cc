// ChangeWatcher over real inotify on a temporary directory: what arrives on the
// streams, the add rules, close and its wake-ups, and descriptor and thread
// hygiene.
#include "catalogue/change_watcher.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "support/process.h"

namespace catalogue {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::writeFile;

std::shared_ptr<ChangeWatcher> makeWatcher() {
  auto watcher = ChangeWatcher::create();
  if (!watcher) ADD_FAILURE() << watcher.error().message;
  return watcher ? *watcher : nullptr;
}

// The next event, skipping nothing; fails the test on an error item or the end.
ChangeEvent nextEvent(ChangeWatcher& watcher) {
  std::optional<WatchItem> item = watcher.next();
  if (!item) {
    ADD_FAILURE() << "stream ended";
    return {};
  }
  if (auto* error = std::get_if<Error>(&*item)) {
    ADD_FAILURE() << "error item: " << error->message;
    return {};
  }
  return std::get<ChangeEvent>(*item);
}

// Takes events until one for `path` carries `ops`; false when the stream ends first.
bool awaitEvent(ChangeWatcher& watcher, const std::string& path, std::uint32_t ops) {
  while (std::optional<WatchItem> item = watcher.next()) {
    if (auto* event = std::get_if<ChangeEvent>(&*item); event && event->path == path && (event->ops & ops) == ops) {
      return true;
    }
  }
  return false;
}

std::size_t entriesIn(const char* directory) {
  std::size_t count = 0;
  DIR* dir = ::opendir(directory);
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// Closes the watcher after `limit`, so that a missing event ends the stream
// and fails the test instead of hanging it.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<ChangeWatcher> watcher, std::chrono::seconds limit)
      : thread_([this, watcher, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            ADD_FAILURE() << "timed out waiting for an event";
            watcher->close();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

class ChangeWatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    watcher_ = makeWatcher();
    ASSERT_NE(watcher_, nullptr);
    ASSERT_TRUE(watcher_->add(root_.path()).has_value());
    watchdog_.emplace(watcher_, std::chrono::seconds(20));
  }
  void TearDown() override {
    watchdog_.reset();
    if (watcher_) watcher_->close();
  }
  std::string at(const std::string& name) const { return root_ / name; }

  TempDir root_;
  std::shared_ptr<ChangeWatcher> watcher_;
  std::optional<Watchdog> watchdog_;
};

TEST_F(ChangeWatcherTest, ReportsChangesInKernelOrderAndDropsPlainWrites) {
  writeFile(at("a.img.xz"), "x");  // create, write, finished write
  ASSERT_EQ(::truncate(at("a.img.xz").c_str(), 0), 0);
  ASSERT_EQ(::chmod(at("a.img.xz").c_str(), 0600), 0);
  ASSERT_EQ(::rename(at("a.img.xz").c_str(), at("b").c_str()), 0);
  ASSERT_EQ(::unlink(at("b").c_str()), 0);
  writeFile(at("notes"), "x");  // a finished write of a file no scan reads
  writeFile(at("a.img.xz.md5sum"), "x");
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);

  // Writes and attribute changes never arrive; nor does a finished write
  // other than of an image or a sidecar.
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {at("a.img.xz"), opCreate},        {at("a.img.xz"), opFinishedWrite}, {at("a.img.xz"), opRename},
      {at("b"), opCreate},               {at("b"), opRemove},               {at("notes"), opCreate},
      {at("a.img.xz.md5sum"), opCreate}, {at("a.img.xz.md5sum"), opFinishedWrite}, {at("d"), opCreate},
  };
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  while (seen.size() < expected.size()) {
    ChangeEvent event = nextEvent(*watcher_);
    if (event.path.empty()) break;
    seen.emplace_back(event.path, event.ops);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(ChangeWatcherTest, AddCleansThePathAndIgnoresRepeats) {
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
  ASSERT_TRUE(watcher_->add(root_.path() + "//./sub/").has_value());
  ASSERT_TRUE(watcher_->add(at("sub")).has_value());
  writeFile(at("sub/f"), "");
  // The directory's entry arrives under the cleaned watch path.
  EXPECT_TRUE(awaitEvent(*watcher_, at("sub/f"), opCreate));
}

TEST_F(ChangeWatcherTest, SecondPathToTheSameDirectoryKeepsTheFirst) {
  ASSERT_EQ(::mkdir(at("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", at("link").c_str()), 0);
  ASSERT_TRUE(watcher_->add(at("real")).has_value());
  ASSERT_TRUE(watcher_->add(at("link")).has_value());
  writeFile(at("real/f"), "");
  EXPECT_TRUE(awaitEvent(*watcher_, at("real/f"), opCreate));
}

TEST_F(ChangeWatcherTest, RemovedDirectoryIsReportedOnceByItsParent) {
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
  ASSERT_TRUE(watcher_->add(at("sub")).has_value());
  ASSERT_EQ(::rmdir(at("sub").c_str()), 0);
  writeFile(at("marker"), "");
  std::vector<std::string> removals;
  while (std::optional<WatchItem> item = watcher_->next()) {
    auto& event = std::get<ChangeEvent>(*item);
    if (event.ops & opRemove) removals.push_back(event.path);
    if (event.path == at("marker")) break;
  }
  EXPECT_EQ(removals, std::vector<std::string>{at("sub")});
  // The forgotten watch can be put back once the directory exists again.
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
  ASSERT_TRUE(watcher_->add(at("sub")).has_value());
  writeFile(at("sub/again"), "");
  EXPECT_TRUE(awaitEvent(*watcher_, at("sub/again"), opCreate));
}

TEST_F(ChangeWatcherTest, MovedDirectoryReportsARenameUnderItsOldPathAndIsDropped) {
  ASSERT_EQ(::mkdir(at("old").c_str(), 0755), 0);
  ASSERT_TRUE(watcher_->add(at("old")).has_value());
  ASSERT_EQ(::rename(at("old").c_str(), at("new").c_str()), 0);
  EXPECT_TRUE(awaitEvent(*watcher_, at("old"), opRename));  // from the moved directory's own watch
  writeFile(at("new/inside"), "");  // unwatched now: no event
  writeFile(at("marker"), "");
  while (std::optional<WatchItem> item = watcher_->next()) {
    auto& event = std::get<ChangeEvent>(*item);
    EXPECT_EQ(event.path.find("inside"), std::string::npos) << event.path;
    if (event.path == at("marker")) break;
  }
}

TEST_F(ChangeWatcherTest, AddErrorsAreSystemErrors) {
  writeFile(at("file"), "");
  auto missing = watcher_->add(at("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no such file or directory");
  EXPECT_EQ(missing.error().sysErrno, ENOENT);
  auto notDir = watcher_->add(at("file/x"));
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().message, "not a directory");
  EXPECT_EQ(notDir.error().sysErrno, ENOTDIR);
  // A failed add leaves nothing behind: the path can be watched once it exists.
  ASSERT_EQ(::mkdir(at("missing").c_str(), 0755), 0);
  ASSERT_TRUE(watcher_->add(at("missing")).has_value());
  writeFile(at("missing/f"), "");
  EXPECT_TRUE(awaitEvent(*watcher_, at("missing/f"), opCreate));
}

TEST_F(ChangeWatcherTest, PlainFilesCanBeWatched) {
  // In an unwatched directory, so that only the file's own watch can report.
  writeFile(at("sub/file.img.xz"), "");
  ASSERT_TRUE(watcher_->add(at("sub/file.img.xz")).has_value());
  writeFile(at("sub/file.img.xz"), "more");
  EXPECT_TRUE(awaitEvent(*watcher_, at("sub/file.img.xz"), opFinishedWrite));
  ASSERT_EQ(::rename(at("sub/file.img.xz").c_str(), at("sub/moved").c_str()), 0);
  EXPECT_TRUE(awaitEvent(*watcher_, at("sub/file.img.xz"), opRename));
}

TEST_F(ChangeWatcherTest, AddAfterCloseSaysTheWatcherIsClosed) {
  watcher_->close();
  watcher_->close();  // idempotent
  auto added = watcher_->add(root_.path());
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().message.find("closed"), std::string::npos);
  EXPECT_FALSE(watcher_->next().has_value());
}

TEST_F(ChangeWatcherTest, CloseWakesAWaitingReader) {
  std::atomic<bool> ended = false;
  std::thread reader([&] {
    EXPECT_FALSE(watcher_->next().has_value());
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended.load());
  watcher_->close();
  reader.join();
  EXPECT_TRUE(ended.load());
}

TEST_F(ChangeWatcherTest, CloseReleasesADeliveryWaitingForItsConsumer) {
  // Records are read and one is waiting in the hand-over; nobody takes it.
  for (int i = 0; i < 50; ++i) writeFile(at("f" + std::to_string(i)), "");
  std::this_thread::sleep_for(50ms);
  watcher_->close();  // must not hang on the pending hand-over
  EXPECT_FALSE(watcher_->next().has_value());
}

TEST_F(ChangeWatcherTest, AddFromOtherThreadsWhileEventsFlow) {
  constexpr int kDirs = 40;
  for (int i = 0; i < kDirs; ++i) ASSERT_EQ(::mkdir(at("d" + std::to_string(i)).c_str(), 0755), 0);
  std::atomic<bool> stop = false;
  std::thread churn([&] {  // keeps the root's watch busy
    for (int i = 0; !stop; ++i) {
      writeFile(at("churn"), std::to_string(i));
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&, t] {
      for (int i = t; i < kDirs; i += 4) {
        auto added = watcher_->add(at("d" + std::to_string(i)));
        EXPECT_TRUE(added.has_value());
        writeFile(at("d" + std::to_string(i) + "/new"), "");
      }
    });
  }
  std::set<std::string> created;
  std::thread consumer([&] {
    while (created.size() < kDirs) {
      std::optional<WatchItem> item = watcher_->next();
      if (!item) return;
      if (auto* event = std::get_if<ChangeEvent>(&*item); event && (event->ops & opCreate) &&
                                                          event->path.ends_with("/new")) {
        created.insert(event->path);
      }
    }
  });
  for (auto& adder : adders) adder.join();
  consumer.join();
  stop = true;
  churn.join();
  EXPECT_EQ(created.size(), static_cast<std::size_t>(kDirs));
}

TEST(ChangeWatcherLifetime, ManyCreateCloseCyclesLeakNoDescriptorOrThread) {
  TempDir root;
  auto cycle = [&] {
    auto watcher = makeWatcher();
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(watcher->add(root.path()).has_value());
    writeFile(root / "f", "");
    std::optional<WatchItem> item = watcher->next();
    EXPECT_TRUE(item.has_value());
    watcher->close();
    ::unlink((root / "f").c_str());
  };
  cycle();  // first use allocates whatever the runtime keeps for good
  const std::size_t fds = entriesIn("/proc/self/fd");
  const std::size_t tasks = entriesIn("/proc/self/task");
  for (int i = 0; i < 300; ++i) cycle();
  // A joined thread may linger in /proc for a moment.
  for (int i = 0; i < 100 && entriesIn("/proc/self/task") > tasks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
  EXPECT_EQ(entriesIn("/proc/self/task"), tasks);
}

TEST(ChangeWatcherLifetime, DroppingTheLastReferenceClosesIt) {
  TempDir root;
  const std::size_t fds = entriesIn("/proc/self/fd");
  {
    auto watcher = makeWatcher();
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(entriesIn("/proc/self/fd"), fds + 2);
  }
  EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace catalogue
