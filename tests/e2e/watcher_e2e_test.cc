// The change watcher through the real binary: changes to a real image tree
// reach the index page after the quiet period, bursts cost one rescan, and the
// cases that must stay silent or keep the former catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

  TempDir dir_;
};

TEST_F(WatcherE2ETest, NewVariantDirectoryThenImageAppearAfterTheQuietPeriod) {
  makeDirs(at("qubrixa7/jammy"));
  auto server = start();
  ASSERT_EQ(page(server), "");

  ASSERT_EQ(::mkdir(at("qubrixa7/jammy/server").c_str(), 0755), 0);
  ASSERT_TRUE(server.waitForLog(std::string(kChange) + "images/qubrixa7/jammy/server\n"));
  ASSERT_TRUE(awaitScans(server, 2));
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
  ASSERT_TRUE(awaitScans(server, 1));
  for (int i = 0; i < 100; ++i) writeFile(at("file" + std::to_string(i)), "");
  ASSERT_TRUE(awaitScans(server, 2));
  std::this_thread::sleep_for(3s);  // room for a wrong second rescan
  const std::string log = server.log();
  EXPECT_EQ(countOf(log, kScanStart), 2);
  EXPECT_EQ(countOf(log, kChange), 100);
}

TEST_F(WatcherE2ETest, WriteOnlyChangesLeaveNoTrace) {
  addImage("qubrixa7/jammy/server/a.img.xz", "old");
  auto server = start();
  ASSERT_TRUE(awaitScans(server, 1));
  // The digester reports once that the stand-in image is no xz stream.
  ASSERT_TRUE(server.waitForLog("xz 압축 해제 실패", std::chrono::seconds(60)));
  const std::string before = server.log();
  for (int i = 0; i < 20; ++i) {
    writeFile(at("qubrixa7/jammy/server/a.img.xz.md5sum"), "new" + std::to_string(i));
    ::chmod(at("qubrixa7/jammy/server/a.img.xz").c_str(), i % 2 ? 0600 : 0644);
  }
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(server.log(), before);
  EXPECT_EQ(page(server), "a.img.xz old\n");  // no rescan: the former checksum stays
}

TEST_F(WatcherE2ETest, RemovingAWatchedDirectoryRescansSilently) {
  addImage("qubrixa7/jammy/server/a.img.xz", "aaa");
  addImage("qubrixb3/focal/desktop/b.img.xz", "bbb");
  auto server = start();
  ASSERT_EQ(page(server), "a.img.xz aaa\nb.img.xz bbb\n");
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
    EXPECT_EQ(countOf(server.log(), kScanStart), 2);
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
