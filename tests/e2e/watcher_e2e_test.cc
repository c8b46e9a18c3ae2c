// The change watcher through the real binary: changes to a real image tree
// reach the index page after the quiet period, bursts cost one rescan, and the
// cases that must stay silent or keep the former catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using namespace testing_support;

constexpr const char* kScanStart = "이미지 목록을 갱신합니다...";
constexpr const char* kScanDone = "이미지 목록 갱신 완료.";
constexpr const char* kChange = "파일 시스템 변경 감지: ";
constexpr const char* kRewatchFailed = "새 디렉토리 감시 추가 실패";

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class WatcherE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    makeDirs(dir_ / "images");
    // One line per image: its file name and checksum.
    writeFile(dir_ / "templates/index.html",
              "{{range $b := .Boards}}{{range index $.Images $b}}{{.FileName}} {{.Checksum}}\n{{end}}{{end}}");
  }

  ServerProcess start() {
    return ServerProcess::startServing(dir_.path(), {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"});
  }
  std::string at(const std::string& relative) const { return dir_ / ("images/" + relative); }
  void addImage(const std::string& relative, const std::string& checksum) {
    writeFile(at(relative), "image");
    writeFile(at(relative + ".md5sum"), checksum + "  image\n");
  }
  std::string page(const ServerProcess& server) { return request(server.port(), "GET", "/").body; }
  // Waits until the service has logged `n` completed scans.
  bool awaitScans(const ServerProcess& server, int n) {
    return eventually([&] { return countOf(server.log(), kScanDone) >= n; });
  }
  // The watcher starts beside the listener, so a change made right after the
  // start may come before the root's watch. Creates probe files in the root
  // until one is reported, waits for the rescan it causes, and gives the
  // number of completed scans then. The last probe stays in the root (a file
  // that is no image) with a watch of its own.
  int awaitWatching(ServerProcess& server) {
    for (int i = 0; i < 20; ++i) {
      const std::string probe = ".probe-" + std::to_string(i);
      writeFile(at(probe), "");
      if (!server.waitForLog(std::string(kChange) + "images/" + probe + "\n", 1s)) continue;
      // Done once a scan that began after the last change line has completed.
      // A scan that only ended after it is not enough: under load an earlier
      // probe's line can come late, its rescan start before a later probe's
      // line, and that later line's rescan would still be due.
      EXPECT_TRUE(eventually([&] {
        const std::string log = server.log();
        const std::size_t start = log.rfind(kScanStart);
        return start != std::string::npos && start > log.rfind(kChange) &&
               countOf(log, kScanDone) == countOf(log, kScanStart);
      }));
      return countOf(server.log(), kScanDone);
    }
    ADD_FAILURE() << "the watcher never reported a probe\n" << server.log();
    return 0;
  }

  TempDir dir_;
};

TEST_F(WatcherE2ETest, NewVariantDirectoryThenImageAppearAfterTheQuietPeriod) {
  makeDirs(at("qubrixa7/jammy"));
  auto server = start();
  ASSERT_EQ(page(server), "");
  const int scans = awaitWatching(server);

  ASSERT_EQ(::mkdir(at("qubrixa7/jammy/server").c_str(), 0755), 0);
  ASSERT_TRUE(server.waitForLog(std::string(kChange) + "images/qubrixa7/jammy/server\n"));
  ASSERT_TRUE(awaitScans(server, scans + 1));
  // The new directory gets its watch right after the rescan: a marker file
  // shows that it exists before the image goes in.
  ASSERT_TRUE(eventually([&] {
    writeFile(at("qubrixa7/jammy/server/marker"), "");
    return server.log().find(std::string(kChange) + "images/qubrixa7/jammy/server/marker\n") != std::string::npos;
  }));

  addImage("qubrixa7/jammy/server/a.img.xz", "0123456789abcdef");
  EXPECT_TRUE(server.waitForLog(std::string(kChange) + "images/qubrixa7/jammy/server/a.img.xz.md5sum\n"));
  EXPECT_TRUE(eventually([&] { return page(server) == "a.img.xz 0123456789abcdef\n"; })) << page(server);
}

TEST_F(WatcherE2ETest, ABurstOfChangesGivesExactlyOneRescan) {
  auto server = start();
  const int scans = awaitWatching(server);
  const int lines = countOf(server.log(), kChange);
  for (int i = 0; i < 100; ++i) writeFile(at("file" + std::to_string(i)), "");
  ASSERT_TRUE(awaitScans(server, scans + 1));
  std::this_thread::sleep_for(3s);  // room for a wrong second rescan
  const std::string log = server.log();
  EXPECT_EQ(countOf(log, kScanStart), scans + 1);
  EXPECT_EQ(countOf(log, kChange), lines + 100);
}

// How mirrors change the tree, each row on a fresh service: a list of steps,
// each a change followed by the page that must show once the tree is quiet.
// A step's page is awaited before the next change, so every later change
// lands in a tree the service has already rescanned: only the watches that
// rescan left can report it.
TEST_F(WatcherE2ETest, ThePageFollowsTheTreeAsMirrorsChangeIt) {
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string page;
  };
  struct Row {
    std::string what;
    std::function<void()> setUp;
    std::vector<Step> steps;
  };
  auto sh = [](const std::string& command) {
    const CommandResult result = runCommand(command + " 2>&1");
    ASSERT_EQ(result.status, 0) << command << ": " << result.output;
  };
  const std::string images = dir_ / "images";
  const std::string outside = dir_ / "outside";
  auto outsideImage = [&](const std::string& relative, const std::string& checksum) {
    writeFile(outside + "/" + relative, "image");
    writeFile(outside + "/" + relative + ".md5sum", checksum + "  image\n");
  };
  const Row rows[] = {
      {"rsync of a new three-level tree, then images in its deepest directory and in a new sibling",
       [&] { outsideImage("qubrixa7/jammy/server/a.img.xz", "aaa"); },
       {{"rsync", [&] { sh("rsync -a '" + outside + "/' '" + images + "/'"); }, "a.img.xz aaa\n"},
        {"image in the deepest directory", [&] { addImage("qubrixa7/jammy/server/b.img.xz", "bbb"); },
         "b.img.xz bbb\na.img.xz aaa\n"},
        {"image in a new sibling",
         [&] {
           makeDirs(at("qubrixa7/jammy/desktop"));
           addImage("qubrixa7/jammy/desktop/c.img.xz", "ccc");
         },
         "c.img.xz ccc\nb.img.xz bbb\na.img.xz aaa\n"}}},
      {"mkdir -p with a file in its deepest directory at once",
       nullptr,
       {{"mkdir -p and a file",
         [&] { sh("mkdir -p '" + at("qubrixa7/noble/server/2024") + "' && echo image > '" +
                  at("qubrixa7/noble/server/2024/a.img.xz") + "'"); },
         "a.img.xz N/A\n"},
        {"a later image there", [&] { addImage("qubrixa7/noble/server/2024/b.img.xz", "bbb"); },
         "b.img.xz bbb\na.img.xz N/A\n"}}},
      {"a tree moved in from outside the root",
       [&] { outsideImage("qubrixb3/focal/desktop/a.img.xz", "aaa"); },
       {{"mv", [&] { sh("mv '" + outside + "/qubrixb3' '" + images + "/'"); }, "a.img.xz aaa\n"},
        {"an image in its deepest directory", [&] { addImage("qubrixb3/focal/desktop/b.img.xz", "bbb"); },
         "b.img.xz bbb\na.img.xz aaa\n"}}},
      {"a watched directory renamed, then written into",
       [&] { addImage("qubrixa7/jammy/server/a.img.xz", "aaa"); },
       {{"rename", [&] { sh("mv '" + at("qubrixa7/jammy") + "' '" + at("qubrixa7/noble") + "'"); }, "a.img.xz aaa\n"},
        {"an image in the renamed tree", [&] { addImage("qubrixa7/noble/server/b.img.xz", "bbb"); },
         "b.img.xz bbb\na.img.xz aaa\n"}}},
      {"a board tree removed",
       [&] {
         addImage("qubrixa7/jammy/server/a.img.xz", "aaa");
         addImage("qubrixb3/focal/desktop/b.img.xz", "bbb");
       },
       {{"rm -rf", [&] { sh("rm -rf '" + at("qubrixa7") + "'"); }, "b.img.xz bbb\n"},
        {"the board made again", [&] { addImage("qubrixa7/jammy/server/c.img.xz", "ccc"); },
         "c.img.xz ccc\nb.img.xz bbb\n"}}},
      {"a sidecar rewritten in place",
       [&] { addImage("qubrixa7/jammy/server/a.img.xz", "old"); },
       {{"md5sum over the sidecar",
         [&] { sh("cd '" + at("qubrixa7/jammy/server") + "' && md5sum a.img.xz > a.img.xz.md5sum"); },
         // md5sum of the five bytes "image"
         "a.img.xz 78805a221a988e79ef3f42d7c5bfd418\n"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(images);
    std::filesystem::remove_all(outside);
    makeDirs(images);
    if (row.setUp) row.setUp();
    auto server = start();
    int scans = awaitWatching(server);
    for (const Step& step : row.steps) {
      SCOPED_TRACE(step.what);
      step.change();
      ASSERT_TRUE(awaitScans(server, ++scans)) << server.log();
      EXPECT_TRUE(eventually([&] { return page(server) == step.page; })) << page(server) << server.log();
    }
    EXPECT_THAT(server.log(), Not(HasSubstr(kRewatchFailed)));
    EXPECT_THAT(server.log(), Not(HasSubstr("오류")));
  }
}

TEST_F(WatcherE2ETest, AFinishedSidecarWriteRescansWithoutAChangeLineAndAttributeChangesDoNothing) {
  addImage("qubrixa7/jammy/server/a.img.xz", "old");
  auto server = start();
  const int scans = awaitWatching(server);
  const int lines = countOf(server.log(), kChange);
  // Attribute changes and writes of other files: no line, no rescan.
  ::chmod(at("qubrixa7/jammy/server/a.img.xz").c_str(), 0600);
  ASSERT_EQ(runCommand("touch '" + at("qubrixa7/jammy/server/a.img.xz") + "'").status, 0);
  writeFile(at("qubrixa7/jammy/server/notes.txt"), "x");  // a create: one rescan
  ASSERT_TRUE(awaitScans(server, scans + 1));
  for (int i = 0; i < 5; ++i) writeFile(at("qubrixa7/jammy/server/notes.txt"), "more" + std::to_string(i));
  ::chmod(at("qubrixa7/jammy/server").c_str(), 0700);
  std::this_thread::sleep_for(3s);
  // Only the watcher's lines count: the digester logs on its own.
  EXPECT_EQ(countOf(server.log(), kScanStart), scans + 1);
  EXPECT_EQ(countOf(server.log(), kChange), lines + 1);
  EXPECT_EQ(page(server), "a.img.xz old\n");

  writeFile(at("qubrixa7/jammy/server/a.img.xz.md5sum"), "new  a.img.xz\n");
  ASSERT_TRUE(awaitScans(server, scans + 2));
  EXPECT_TRUE(eventually([&] { return page(server) == "a.img.xz new\n"; })) << page(server);
  // The finished write has no line of its own: only the notes.txt create did.
  EXPECT_EQ(countOf(server.log(), kChange), lines + 1);
}

// More records than the kernel queues by default (16384), with an image added
// in a new directory once the queue is full, so that its records are among
// those the kernel drops. The service is held stopped during the burst, as a
// loaded machine might hold it, so the overflow happens every time. When the
// records kept are only writes, nothing but the rescan the overflow starts
// can find the new image.
TEST_F(WatcherE2ETest, ABurstBeyondTheQueueLimitLosesNothing) {
  const std::string newImage = "mkdir -p '" + at("qubrixb3/focal/desktop") + "' && echo image > '" +
                               at("qubrixb3/focal/desktop/b.img.xz") + "'";
  struct Case {
    const char* what;
    std::string burst;
  };
  const Case cases[] = {
      {"creates and removes",
       "cd '" + at("churn") + "' && for round in 1 2; do "
       "seq 1 10000 | sed \"s/^/f$round-/\" | xargs touch && seq 1 10000 | sed \"s/^/f$round-/\" | xargs rm -f; "
       "if [ $round = 1 ]; then " + newImage + "; fi; done"},
      // Two files written in turn: records the kernel cannot merge.
      {"writes only",
       "cd '" + at("churn") + "' && for i in $(seq 12000); do echo >> x1; echo >> x2; done && " + newImage +
           " && for i in $(seq 1000); do echo >> x1; echo >> x2; done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "images");
    addImage("qubrixa7/jammy/server/a.img.xz", "aaa");
    writeFile(at("churn/x1"), "");
    writeFile(at("churn/x2"), "");
    auto server = start();
    awaitWatching(server);
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    const CommandResult result = runCommand(c.burst + " 2>&1");
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(server.waitForLog("파일 감시 오류: inotify event queue overflowed\n", 30s));
    EXPECT_TRUE(eventually([&] { return page(server) == "a.img.xz aaa\nb.img.xz N/A\n"; }, 60s)) << page(server);
    // The service still follows the tree.
    addImage("qubrixb3/focal/desktop/c.img.xz", "ccc");
    EXPECT_TRUE(eventually([&] { return page(server) == "a.img.xz aaa\nc.img.xz ccc\nb.img.xz N/A\n"; }, 60s))
        << page(server);
  }
}

// Runs the service in a user namespace of its own, with root mapped to root,
// where the user's inotify watch limit is set to `watchLimit`: the limit is
// the namespace's own, so the machine's is left alone. Root in such a
// namespace also loses its right to read directories of unmapped owners.
std::vector<std::string> ownUserNamespace(int watchLimit) {
  return {"unshare", "-U", "-r", "sh", "-c",
          "echo " + std::to_string(watchLimit) + " > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""};
}

// Whether this machine lets a process make a user namespace and set its limit.
bool userNamespacesWork() {
  return runCommand("unshare -U -r sh -c 'echo 5 > /proc/sys/user/max_inotify_watches' 2>/dev/null").status == 0;
}

TEST_F(WatcherE2ETest, TheWatchLimitReachedIsLoggedAndTheCatalogueStillFollowsTheTree) {
  if (!userNamespacesWork()) GTEST_SKIP() << "no user namespaces here";
  addImage("qubrixa7/jammy/server/a.img.xz", "aaa");  // 4 directories, the root included
  auto server = ServerProcess::startServing(
      IMGSERVE_BINARY, dir_.path(), {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"}, ownUserNamespace(7));
  const int scans = awaitWatching(server);  // and the probe file's own watch: 5
  // Two more directories fit; the third and fourth do not.
  makeDirs(at("qubrixb3/focal/desktop/2024"));
  addImage("qubrixb3/focal/desktop/2024/b.img.xz", "bbb");
  ASSERT_TRUE(awaitScans(server, scans + 1));
  EXPECT_TRUE(eventually([&] { return page(server) == "a.img.xz aaa\nb.img.xz bbb\n"; })) << page(server);
  // One line for the kind of failure, naming the first directory it hit.
  EXPECT_EQ(countOf(server.log(), kRewatchFailed), 1) << server.log();
  EXPECT_THAT(server.log(), HasSubstr(std::string(kRewatchFailed) +
                                      ": inotify_add_watch images/qubrixb3/focal/desktop: no space left on device\n"));
  // Room again: the next rescan watches what the last one could not.
  std::filesystem::remove_all(at("qubrixa7"));
  ASSERT_TRUE(awaitScans(server, scans + 2));
  EXPECT_TRUE(eventually([&] { return page(server) == "b.img.xz bbb\n"; })) << page(server);
  addImage("qubrixb3/focal/desktop/2024/c.img.xz", "ccc");
  EXPECT_TRUE(eventually([&] { return page(server) == "c.img.xz ccc\nb.img.xz bbb\n"; })) << page(server);
  EXPECT_EQ(countOf(server.log(), kRewatchFailed), 1);
}

TEST_F(WatcherE2ETest, AnUnlistableDirectoryKeepsTheFormerCatalogueUntilItCanBeRead) {
  if (!userNamespacesWork()) GTEST_SKIP() << "no user namespaces here";
  addImage("qubrixa7/jammy/server/a.img.xz", "aaa");
  auto server = ServerProcess::startServing(
      IMGSERVE_BINARY, dir_.path(), {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"}, ownUserNamespace(1000));
  const int scans = awaitWatching(server);
  // Owned by a user the service's namespace does not know, and closed to others.
  makeDirs(at("locked/inner"));
  ASSERT_EQ(::chown(at("locked").c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chmod(at("locked").c_str(), 0700), 0);
  addImage("qubrixa7/jammy/server/b.img.xz", "bbb");
  ASSERT_TRUE(server.waitForLog("디렉토리 스캔 중 오류 발생: open images/locked: permission denied\n", 20s))
      << server.log();
  EXPECT_THAT(server.log(),
              HasSubstr(std::string(kRewatchFailed) + ": inotify_add_watch images/locked: permission denied\n"));
  EXPECT_EQ(page(server), "a.img.xz aaa\n");  // the former catalogue stands
  EXPECT_EQ(countOf(server.log(), kScanDone), scans);
  // Readable again: the next change's rescan completes with everything.
  ASSERT_EQ(::chmod(at("locked").c_str(), 0755), 0);
  addImage("qubrixa7/jammy/server/c.img.xz", "ccc");
  EXPECT_TRUE(eventually([&] { return page(server) == "c.img.xz ccc\nb.img.xz bbb\na.img.xz aaa\n"; }))
      << page(server);
  // And the once-locked directory is watched now.
  addImage("locked/inner/x/y/d.img.xz", "ddd");
  EXPECT_TRUE(server.waitForLog(std::string(kChange) + "images/locked/inner/x\n", 20s)) << server.log();
}

TEST_F(WatcherE2ETest, SymbolicLinkLoopsAreNeitherFollowedNorFatal) {
  addImage("qubrixa7/jammy/server/a.img.xz", "aaa");
  auto server = start();
  const int scans = awaitWatching(server);
  ASSERT_EQ(::symlink(".", at("qubrixa7/jammy/server/loop").c_str()), 0);
  ASSERT_EQ(::symlink("..", at("qubrixa7/jammy/up").c_str()), 0);
  // The last change of the burst: a link to itself, named like an image.
  ASSERT_EQ(::symlink("self.img.xz", at("qubrixa7/jammy/server/self.img.xz").c_str()), 0);
  ASSERT_TRUE(awaitScans(server, scans + 1));
  // A link named like an image is catalogued like one; nothing is walked twice.
  EXPECT_TRUE(eventually([&] { return page(server) == "self.img.xz N/A\na.img.xz aaa\n"; })) << page(server);
  EXPECT_TRUE(server.waitForLog(std::string(kRewatchFailed) + ": too many levels of symbolic links\n"))
      << server.log();
  addImage("qubrixa7/jammy/server/b.img.xz", "bbb");
  EXPECT_TRUE(eventually([&] { return page(server) == "self.img.xz N/A\nb.img.xz bbb\na.img.xz aaa\n"; }))
      << page(server);
}

TEST_F(WatcherE2ETest, RemovingAWatchedDirectoryRescansSilently) {
  addImage("qubrixa7/jammy/server/a.img.xz", "aaa");
  addImage("qubrixb3/focal/desktop/b.img.xz", "bbb");
  auto server = start();
  ASSERT_EQ(page(server), "a.img.xz aaa\nb.img.xz bbb\n");
  awaitWatching(server);
  std::filesystem::remove_all(at("qubrixa7/jammy/server"));
  ASSERT_TRUE(server.waitForLog(std::string(kChange) + "images/qubrixa7/jammy/server\n"));
  EXPECT_TRUE(eventually([&] { return page(server) == "b.img.xz bbb\n"; })) << page(server);
  std::this_thread::sleep_for(500ms);  // the re-watch follows the rescan
  EXPECT_THAT(server.log(), Not(HasSubstr(kRewatchFailed)));
}

TEST_F(WatcherE2ETest, RemovingOrRenamingTheRootKeepsTheFormerCatalogue) {
  struct Case {
    const char* what;
    void (*change)(const std::string& root);
  };
  const Case cases[] = {
      {"remove", [](const std::string& root) { std::filesystem::remove_all(root); }},
      {"rename", [](const std::string& root) { std::filesystem::rename(root, root + "-old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "images-old");
    addImage("qubrixa7/jammy/server/a.img.xz", "aaa");
    auto server = start();
    ASSERT_EQ(page(server), "a.img.xz aaa\n");
    const int scans = awaitWatching(server);
    c.change(dir_ / "images");
    ASSERT_TRUE(server.waitForLog(std::string(kChange) + "images\n"));
    // The rescan fails on the missing root and publishes nothing.
    ASSERT_TRUE(server.waitForLog("디렉토리 스캔 중 오류 발생: lstat images: no such file or directory", 20s));
    EXPECT_EQ(page(server), "a.img.xz aaa\n");
    std::this_thread::sleep_for(500ms);  // the re-watch follows the rescan
    EXPECT_THAT(server.log(), Not(HasSubstr(kRewatchFailed)));
    // A root made again is not watched: nothing happens.
    makeDirs(dir_ / "images");
    writeFile(at("late"), "");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(countOf(server.log(), kScanStart), scans + 1);
  }
}

TEST_F(WatcherE2ETest, MissingRootAtStartIsFatal) {
  std::filesystem::remove_all(dir_ / "images");
  ServerProcess server(dir_.path(), {"-port", std::to_string(freePort()), "-imageDir", "images", "-templateDir",
                                     "templates", "-dbFile", "db"});
  EXPECT_EQ(server.waitForExit(), 1);
  const std::string log = server.log();
  EXPECT_THAT(log, HasSubstr("파일 감시 디렉토리 추가 실패: lstat images: no such file or directory\n"));
  // The first scan failed before it, on the same missing root.
  EXPECT_LT(log.find("디렉토리 스캔 중 오류 발생"), log.find("파일 감시 디렉토리 추가 실패"));
}

}  // namespace
