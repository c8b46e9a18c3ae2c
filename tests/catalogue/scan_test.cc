#include "catalogue/scan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "support/process.h"

namespace catalogue {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

const std::string kStart = "이미지 목록을 갱신합니다...";
const std::string kDone = "이미지 목록 갱신 완료.";

class ScanTest : public ::testing::Test {
 protected:
  // A fake store: a count per DownloadURL, an error text, or no row (0).
  std::map<std::string, std::expected<std::int64_t, std::string>> counts;
  CountLookup lookup = [this](std::string_view url) -> std::expected<std::int64_t, std::string> {
    auto it = counts.find(std::string(url));
    return it == counts.end() ? 0 : it->second;
  };

  TempDir tmp;
  std::string root = tmp / "public/image/monthly";
  catalogue_test::LogCapture log{tmp / "scan.log"};
  AppState state;

  // An image below the root, with a sidecar unless `sidecar` is nullopt.
  void image(const std::string& rel, std::optional<std::string> sidecar = std::nullopt) {
    writeFile(root + "/" + rel, "xz");
    if (sidecar) writeFile(root + "/" + rel + ".md5sum", *sidecar);
  }

  std::vector<std::string> scan(const std::string& scanRoot) {
    refreshImageList(state, scanRoot, lookup);
    return log.messages();
  }
  std::vector<std::string> scan() { return scan(root); }

  std::set<std::string> boards() const {
    std::set<std::string> out;
    const auto held = state.snapshot();  // keeps the map alive for the loop
    for (const auto& [board, files] : *held) out.insert(board);
    return out;
  }
  std::set<std::string> urls() const {
    std::set<std::string> out;
    const auto held = state.snapshot();  // keeps the map alive for the loop
    for (const auto& [board, files] : *held) {
      for (const FileInfo& f : files) out.insert(std::string(f.DownloadURL()));
    }
    return out;
  }
  // The record with `url`, checking that it sits in its own board's list.
  std::optional<FileInfo> find(const std::string& url) const {
    const auto held = state.snapshot();  // keeps the map alive for the loop
    for (const auto& [board, files] : *held) {
      for (const FileInfo& f : files) {
        if (f.DownloadURL() == url) {
          EXPECT_EQ(f.Board(), board);
          return f;
        }
      }
    }
    return std::nullopt;
  }
  // Publishes a map with one record, so a test can see whether a scan replaced it.
  std::shared_ptr<const BoardMap> publishSentinel() {
    auto sentinel = std::make_shared<const BoardMap>(BoardMap{{"OLD", {FileInfo(std::make_shared<const ImageGroup>(ImageGroup{"OLD", "", ""}), "")}}});
    state.publish(sentinel);
    return sentinel;
  }
};

TEST_F(ScanTest, WorkedExamples) {
  const struct {
    std::string path, board, release, variant;
  } rows[] = {
      {"qubrixa7/jammy/server/a.img.xz", "QUBRIX-A7", "Ubuntu 22.04 (Jammy)", "Server"},
      {"qubrixb3/focal/desktop-minimal/a.img.xz", "QUBRIX-B3", "Ubuntu 20.04 (Focal)", "Desktop Minimal"},
      {"qubrixz9/noble/server/2024/a.img.xz", "QUBRIX-Z9", "Ubuntu 24.04 (Noble)", "Server"},
      {"qubrixa7/bookworm/xfce-desktop_lts/a.img.xz", "QUBRIX-A7", "Ubuntu bookworm (Bookworm)", "Xfce Desktop_lts"},
      {"qubrix-t5/Jammy/server/a.img.xz", "QUBRIX--T5", "Ubuntu Jammy (Jammy)", "Server"},
      {"qubrixa7/jammy-arm64/mate.r2/a.img.xz", "QUBRIX-A7", "Ubuntu jammy-arm64 (Jammy-Arm64)", "Mate.R2"},
      {"sbc7/jammy/XFCE-desktop/a.img.xz", "SBC7", "Ubuntu 22.04 (Jammy)", "XFCE Desktop"},
      {"QUBRIXa7/jammy/server/a.img.xz", "QUBRIXA7", "Ubuntu 22.04 (Jammy)", "Server"},
      // Two directory names, one label: both land in one group.
      {"QUBRIX-A7/jammy/desktop/a.img.xz", "QUBRIX-A7", "Ubuntu 22.04 (Jammy)", "Desktop"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    image(rows[i].path, "digest" + std::to_string(i) + "  a.img.xz\n");
    counts["/download/" + rows[i].path] = static_cast<std::int64_t>(i + 1);
  }

  EXPECT_EQ(scan(), (std::vector<std::string>{kStart, kDone}));
  EXPECT_EQ(boards(), (std::set<std::string>{"QUBRIX-A7", "QUBRIX-B3", "QUBRIX-Z9", "QUBRIX--T5", "SBC7", "QUBRIXA7"}));
  EXPECT_EQ(state.snapshot()->at("QUBRIX-A7").size(), 4u);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].path);
    auto info = find("/download/" + rows[i].path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Board(), rows[i].board);
    EXPECT_EQ(info->Release(), rows[i].release);
    EXPECT_EQ(info->Variant(), rows[i].variant);
    EXPECT_EQ(info->FileName(), "a.img.xz");
    EXPECT_EQ(info->Checksum(), "digest" + std::to_string(i));
    EXPECT_EQ(info->Count, static_cast<std::int64_t>(i + 1));
  }
}

TEST_F(ScanTest, SortsEachBoardByReleaseThenVariantBytewise) {
  // Walk order (by directory name) is Jammy, bookworm, focal, jammy, noble.
  for (const char* path : {"b/noble/server/n.img.xz", "b/jammy/server/js.img.xz", "b/Jammy/server/Js.img.xz",
                           "b/bookworm/server/bw.img.xz", "b/focal/server/f.img.xz", "b/jammy/a-b/jab.img.xz",
                           "b/jammy/XFCE-desktop/jx.img.xz", "b/jammy/desktop/jd.img.xz"}) {
    image(path);
  }
  scan();
  std::vector<std::string> names;
  for (const FileInfo& f : state.snapshot()->at("B")) names.emplace_back(f.FileName());
  EXPECT_EQ(names, (std::vector<std::string>{"f.img.xz", "jab.img.xz", "jd.img.xz", "js.img.xz", "jx.img.xz",
                                             "n.img.xz", "Js.img.xz", "bw.img.xz"}));
}

TEST(NaturalCompare, DigitRunsCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"v9", "v10", -1},
      {"img-2024-01-05", "img-2024-01-15", -1},
      {"img-2024-12-31", "img-2025-01-01", -1},
      {"a2b10", "a2b9", 1},
      {"7", "07", 1},  // equal as numbers: told apart byte-wise, never equal
      {"007", "7", -1},
      {"a", "a1", -1},
      {"abc", "abd", -1},
      {"B1", "a1", -1},  // letters stay byte-wise
      {"99999999999999999999999", "100000000000000000000000", -1},  // longer than any integer type
      {"x.img.xz", "x.img.xz", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(naturalCompare(c.a, c.b), c.sign);
    EXPECT_EQ(naturalCompare(c.b, c.a), -c.sign);
  }
}

TEST_F(ScanTest, ImagesOfOneVariantListNewestNameFirstThenByPath) {
  for (const char* path : {"b/jammy/server/v9.img.xz", "b/jammy/server/v10.img.xz", "b/jammy/server/v1.img.xz",
                           "b/jammy/server/2024-02/v2.img.xz", "b/jammy/server/2024-01/v2.img.xz",
                           "b/jammy/server/2023/v100.img.xz", "b/jammy/desktop/v1.img.xz"}) {
    image(path);
  }
  for (int round = 0; round < 3; ++round) {  // the same order every time
    scan();
    std::vector<std::string> urls;
    for (const FileInfo& f : state.snapshot()->at("B")) urls.emplace_back(f.DownloadURL().substr(sizeof "/download/b/jammy" - 1));
    EXPECT_EQ(urls, (std::vector<std::string>{"/desktop/v1.img.xz", "/server/2023/v100.img.xz", "/server/v10.img.xz",
                                              "/server/v9.img.xz", "/server/2024-01/v2.img.xz",
                                              "/server/2024-02/v2.img.xz", "/server/v1.img.xz"}));
  }
}

TEST_F(ScanTest, SizeAndModificationTimeComeFromTheFilesStatus) {
  image("b/jammy/server/a.img.xz");
  writeFile(root + "/b/jammy/server/a.img.xz", std::string(12345, 'x'));
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/b/jammy/server/a.img.xz").c_str(), times, 0), 0);
  // A link is shown as the file it leads to, as the download serves it.
  ASSERT_EQ(::symlink("a.img.xz", (root + "/b/jammy/server/link.img.xz").c_str()), 0);
  // A dangling one keeps its own status: still catalogued, never an error.
  ASSERT_EQ(::symlink("missing", (root + "/b/jammy/server/dangling.img.xz").c_str()), 0);
  scan();
  const auto expectedTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(1700000000123456789)));
  for (const char* name : {"a.img.xz", "link.img.xz"}) {
    SCOPED_TRACE(name);
    auto info = find(std::string("/download/b/jammy/server/") + name);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Size, 12345);
    EXPECT_EQ(info->ModTime, expectedTime);
  }
  auto dangling = find("/download/b/jammy/server/dangling.img.xz");
  ASSERT_TRUE(dangling);
  EXPECT_EQ(dangling->Size, static_cast<std::int64_t>(sizeof "missing" - 1));
}

TEST_F(ScanTest, CataloguesOnlyImagesFourComponentsDeep) {
  image("a.img.xz");                       // in the root
  image("qubrixa7/jammy/a.img.xz");        // three components
  image("b/c/d/A.IMG.XZ");                 // the suffix is case-sensitive
  image("b/c/d/a.img.xz.md5sum");          // a sidecar is no image
  image("b/c/d/.img.xz");                  // the bare suffix is a name like any other
  image(".hidden/c/d/h.img.xz");           // hidden names are walked
  image("b/c/d/sub/deeper/f.img.xz");      // deeper directories count for DownloadURL only
  image("b/c/d/dir.img.xz/inside.img.xz"); // a directory named like an image is walked into
  writeFile(tmp / "elsewhere/c/d/e.img.xz", "");
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (root + "/linked").c_str()), 0);       // not descended
  ASSERT_EQ(::symlink("nowhere", (root + "/b/c/d/link.img.xz").c_str()), 0);              // a link is an entry

  EXPECT_EQ(scan(), (std::vector<std::string>{kStart, kDone}));
  EXPECT_EQ(urls(), (std::set<std::string>{"/download/.hidden/c/d/h.img.xz", "/download/b/c/d/.img.xz",
                                           "/download/b/c/d/dir.img.xz/inside.img.xz", "/download/b/c/d/link.img.xz",
                                           "/download/b/c/d/sub/deeper/f.img.xz"}));
  EXPECT_EQ(find("/download/b/c/d/sub/deeper/f.img.xz")->Variant(), "D");
  EXPECT_EQ(find("/download/b/c/d/.img.xz")->FileName(), ".img.xz");
}

TEST_F(ScanTest, ChecksumIsTheFirstFieldOfTheSidecar) {
  const struct {
    std::string variant;
    std::optional<std::string> sidecar;
    std::string checksum;
  } rows[] = {
      {"tool", "0123abcd  a.img.xz\n", "0123abcd"},
      {"leading", "\n\t  0123abcd\r\n", "0123abcd"},
      {"bare", "0123abcd", "0123abcd"},
      {"unicode", "\xe2\x80\x83" "0123abcd\xc2\xa0" "a.img.xz", "0123abcd"},
      {"missing", std::nullopt, "N/A"},
      {"empty", "", "N/A"},
      {"blank", " \n\t", "N/A"},
  };
  for (const auto& row : rows) image("b/c/" + row.variant + "/a.img.xz", row.sidecar);
  // A sidecar that is a directory or a FIFO is not readable as a file; the FIFO must not stall the scan.
  image("b/c/dir/a.img.xz");
  testing_support::makeDirs(root + "/b/c/dir/a.img.xz.md5sum");
  image("b/c/fifo/a.img.xz");
  ASSERT_EQ(::mkfifo((root + "/b/c/fifo/a.img.xz.md5sum").c_str(), 0644), 0);

  EXPECT_EQ(scan(), (std::vector<std::string>{kStart, kDone}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variant);
    EXPECT_EQ(find("/download/b/c/" + row.variant + "/a.img.xz")->Checksum(), row.checksum);
  }
  EXPECT_EQ(find("/download/b/c/dir/a.img.xz")->Checksum(), "N/A");
  EXPECT_EQ(find("/download/b/c/fifo/a.img.xz")->Checksum(), "N/A");
}

TEST_F(ScanTest, SidecarPathReplacesTheFirstImageSuffixOfTheWholePath) {
  // For root/b/c/d.img.xz/e.img.xz the sidecar read is root/b/c/d.img.xz.md5sum/e.img.xz.
  image("b/c/d.img.xz/e.img.xz", "beside");
  writeFile(root + "/b/c/d.img.xz.md5sum/e.img.xz", "moved");
  // The same holds for a suffix in the root's own path.
  const std::string oddRoot = tmp / "x.img.xz/tree";
  writeFile(oddRoot + "/b/c/d/f.img.xz", "");
  writeFile(oddRoot + "/b/c/d/f.img.xz.md5sum", "beside");
  writeFile(tmp / "x.img.xz.md5sum/tree/b/c/d/f.img.xz", "moved");

  scan();
  EXPECT_EQ(find("/download/b/c/d.img.xz/e.img.xz")->Checksum(), "moved");
  scan(oddRoot);
  EXPECT_EQ(find("/download/b/c/d/f.img.xz")->Checksum(), "moved");
}

TEST_F(ScanTest, CountsComeFromTheLookupAndFailuresAreLoggedPerEntry) {
  image("b/c/counted/a.img.xz");
  image("b/c/never/a.img.xz");
  image("b/c/failing/a.img.xz");
  image("b/c/failing/b.img.xz");
  counts["/download/b/c/counted/a.img.xz"] = 42;
  counts["/download/b/c/failing/a.img.xz"] = std::unexpected("database is locked");
  counts["/download/b/c/failing/b.img.xz"] = std::unexpected("disk I/O error");

  // No row is silent; every failing lookup gets its own line, in no set order.
  const auto lines = scan();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.front(), kStart);
  EXPECT_EQ(lines.back(), kDone);
  EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end() - 1),
            (std::set<std::string>{"카운트 조회 실패 (/download/b/c/failing/a.img.xz): database is locked",
                                   "카운트 조회 실패 (/download/b/c/failing/b.img.xz): disk I/O error"}));
  EXPECT_EQ(find("/download/b/c/counted/a.img.xz")->Count, 42);
  EXPECT_EQ(find("/download/b/c/never/a.img.xz")->Count, 0);
  EXPECT_EQ(find("/download/b/c/failing/a.img.xz")->Count, 0);
  EXPECT_EQ(find("/download/b/c/failing/b.img.xz")->Count, 0);
}

TEST_F(ScanTest, LargeTreeGivesEveryRecordItsOwnChecksumAndCount) {
  // Large enough that sidecars and counts are read on several threads.
  constexpr int kImages = 3000;
  for (int i = 0; i < kImages; ++i) {
    const std::string rel = "b" + std::to_string(i % 7) + "/jammy/v" + std::to_string(i % 13) + "/" + std::to_string(i) + ".img.xz";
    image(rel, "sum" + std::to_string(i) + "\n");
    if (i % 3) counts["/download/" + rel] = i;
    if (i % 500 == 0) counts["/download/" + rel] = std::unexpected("busy");
  }
  const auto lines = scan();
  EXPECT_EQ(lines.size(), 2u + kImages / 500);
  EXPECT_EQ(lines.back(), kDone);
  std::size_t records = 0;
  const auto held = state.snapshot();  // keeps the map alive for the loop
  for (const auto& [board, files] : *held) {
    for (const FileInfo& f : files) {
      ++records;
      const int i = std::stoi(std::string(f.FileName()));
      ASSERT_EQ(f.Board(), "B" + std::to_string(i % 7));
      ASSERT_EQ(f.Checksum(), "sum" + std::to_string(i));
      ASSERT_EQ(f.Count, i % 3 && i % 500 ? i : 0) << f.DownloadURL();
    }
  }
  EXPECT_EQ(records, static_cast<std::size_t>(kImages));
}

TEST_F(ScanTest, EmptyRootPublishesAnEmptyMap) {
  testing_support::makeDirs(root);
  auto sentinel = publishSentinel();
  EXPECT_EQ(scan(), (std::vector<std::string>{kStart, kDone}));
  EXPECT_NE(state.snapshot(), sentinel);
  EXPECT_TRUE(state.snapshot()->empty());
}

TEST_F(ScanTest, MissingRootKeepsThePreviousSnapshot) {
  auto sentinel = publishSentinel();
  EXPECT_EQ(scan(), (std::vector<std::string>{
                        kStart, "디렉토리 스캔 중 오류 발생: lstat " + root + ": no such file or directory"}));
  EXPECT_EQ(state.snapshot(), sentinel);
}

TEST_F(ScanTest, UnlistableDirectoryAbortsTheScanAndKeepsThePreviousSnapshot) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  // Enough images before the bad directory that their lookups are under way on
  // other threads when the walk fails; each lookup fails and logs.
  for (int i = 0; i < 1000; ++i) {
    image("a/c/d/" + std::to_string(i) + ".img.xz");
    counts["/download/a/c/d/" + std::to_string(i) + ".img.xz"] = std::unexpected("busy");
  }
  image("z/c/d/after.img.xz");
  testing_support::makeDirs(root + "/m/locked");
  ASSERT_EQ(::chmod((root + "/m/locked").c_str(), 0), 0);
  auto sentinel = publishSentinel();

  // The scan runs in a child (as "nobody" when the tests run as root); it
  // reports through its exit status whether the snapshot stayed.
  const int status = catalogue_test::runUnprivileged([&] {
    refreshImageList(state, root, lookup);
    return state.snapshot() == sentinel ? 0 : 1;
  });
  if (status == catalogue_test::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop root privileges";
  EXPECT_EQ(status, 0);
  // The error line is the scan's last: no completion, and no lookup logs after it.
  const auto lines = log.messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), kStart);
  EXPECT_EQ(lines.back(), "디렉토리 스캔 중 오류 발생: open " + root + "/m/locked: permission denied");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kDone), 0);
}

// Most images are examined after the walk has listed them, where they are
// completed. One that is gone by then fails the scan as it would have failed
// the walk: the error names it, the previous snapshot stays, and it is the
// first error in walk order even when the walk fails later on its own.
TEST_F(ScanTest, AnImageGoneBeforeItIsExaminedFailsTheScan) {
  image("b/c/d/1.img.xz");  // the first entry of its directory, which the walk examines
  testing_support::makeDirs(root + "/z");
  const std::string gone = root + "/b/c/d/2.img.xz";
  for (const bool walkFailsToo : {false, true}) {
    SCOPED_TRACE(walkFailsToo);
    image("b/c/d/2.img.xz");
    auto sentinel = publishSentinel();
    // Called before each directory is listed: "z" comes after the images of b/c/d.
    const DirectoryHook removeTheImage = [&](const std::string& path) -> std::expected<void, Error> {
      if (path != root + "/z") return {};
      if (::unlink(gone.c_str()) != 0) return std::unexpected(Error{"unlink failed"});
      if (walkFailsToo) return std::unexpected(Error{"a later error"});
      return {};
    };
    refreshImageList(state, root, lookup, removeTheImage);
    const auto lines = log.messages();
    EXPECT_EQ(lines.back(), "디렉토리 스캔 중 오류 발생: lstat " + gone + ": no such file or directory");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kDone), 0);
    EXPECT_EQ(state.snapshot(), sentinel);
  }
  // Without the removal both are catalogued.
  image("b/c/d/2.img.xz");
  scan();
  EXPECT_EQ(urls(), (std::set<std::string>{"/download/b/c/d/1.img.xz", "/download/b/c/d/2.img.xz"}));
}

TEST_F(ScanTest, RootSpellings) {
  image("b/c/d/a.img.xz", "sum");
  ASSERT_EQ(::symlink(root.c_str(), (tmp / "link").c_str()), 0);
  const struct {
    std::string root;
    std::size_t images;
  } rows[] = {
      {tmp / "link", 0},  // a link is not followed: an empty catalogue, and a successful scan
      {tmp / "link/", 1},
      {root + "/./", 1},
      {tmp / "public//image/../image/monthly//", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root);
    const std::size_t before = log.messages().size();
    scan(row.root);
    const auto lines = log.messages();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), (std::vector<std::string>{kStart, kDone}));
    EXPECT_EQ(urls().size(), row.images);
    if (row.images) {
      EXPECT_EQ(find("/download/b/c/d/a.img.xz")->Checksum(), "sum");
    }
  }
}

TEST_F(ScanTest, HostileNamesAreCataloguedAsTheyStand) {
  const std::string longName = std::string(255 - 7, 'n') + ".img.xz";
  const std::vector<std::string> paths = {
      "b\xff/c/d/a.img.xz",
      "b/c/d/line\nfeed.img.xz",
      "b/c/d/quote\"'<>&.img.xz",
      "b/c/d/" + longName,
  };
  // The longest name leaves no room for its sidecar's: its checksum is "N/A".
  for (const std::string& path : paths) image(path, path.ends_with(longName) ? std::nullopt : std::optional("sum"));
  EXPECT_EQ(scan(), (std::vector<std::string>{kStart, kDone}));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto info = find("/download/" + path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Checksum(), path.ends_with(longName) ? "N/A" : "sum");
  }
  EXPECT_EQ(find("/download/b\xff/c/d/a.img.xz")->Board(), "B\xef\xbf\xbd");
  EXPECT_EQ(find("/download/b/c/d/" + longName)->FileName(), longName);
}

}  // namespace
}  // namespace catalogue
