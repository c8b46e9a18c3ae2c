// The digester on a real tree, catalogue and database: digests reach the
// catalogue and the published facts, survive a restart without being
// computed again, follow a changed file, and each problem is logged once.
#include "digest/digester.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../catalogue/catalogue_test_support.h"
#include "catalogue/scan.h"
#include "store/backend.h"
#include "store/database.h"
#include "store/digests.h"
#include "support/faulty_store.h"
#include "support/process.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;

const std::string kImage = "/download/qubrixa7/jammy/server/a.img.xz";
const std::string kBroken = "/download/qubrixa7/jammy/server/broken.img.xz";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::string sha256sum(const std::string& command) { return runCommand(command + " | sha256sum").output.substr(0, 64); }

int countContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class DigesterTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp / "images";
  catalogue_test::LogCapture log{tmp / "digest.log"};
  catalogue::AppState catalogue;
  digest::DigestState published;
  std::shared_ptr<store::Backend> database = *store::openDatabase(tmp / "metadata.db");

  void SetUp() override {
    writeFile(root + "/qubrixa7/jammy/server/a.img", "disk image bytes\n");
    ASSERT_EQ(runCommand("xz -0 '" + root + "/qubrixa7/jammy/server/a.img'").status, 0);
    writeFile(root + "/qubrixa7/jammy/server/broken.img.xz", "not an xz stream");
    rescan();
  }

  void rescan() {
    catalogue::refreshImageList(catalogue, root, [](std::string_view) { return std::int64_t{0}; });
  }

  std::unique_ptr<digest::Digester> startDigester(std::chrono::milliseconds recheck = 30s,
                                                  std::chrono::milliseconds progress = 60s) {
    auto d = std::make_unique<digest::Digester>(
        digest::DigesterConfig{&catalogue, root, database, &published, recheck, progress});
    d->start();
    return d;
  }

  // Rewrites the stored SHA-256 of `url`, among the two rows the fixture's
  // images leave, so that a value shown afterwards is known to come from the store.
  void alterStoredSha256(const std::string& url, const std::string& sha256) {
    auto rows = database->loadDigests();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    for (auto row : *rows) {
      if (row.path != url) continue;
      row.sha256 = sha256;
      ASSERT_TRUE(database->saveDigest(row).has_value());
    }
  }

  std::string shownInCatalogue(const std::string& url) const {
    auto images = catalogue.snapshot();
    for (const auto& [board, files] : *images) {
      for (const auto& info : files) {
        if (info.DownloadURL() == url) return info.SHA256();
      }
    }
    return "missing";
  }

  const digest::FileDigest* computed(const std::string& url) const {
    held_ = published.snapshot();
    auto it = held_->find(url);
    return it == held_->end() ? nullptr : it->second.computed();
  }

  mutable std::shared_ptr<const digest::DigestMap> held_;
};

TEST_F(DigesterTest, DigestsReachCatalogueAndSurviveRestart) {
  const std::string file = root + "/qubrixa7/jammy/server/a.img.xz";
  const std::string want = sha256sum("cat '" + file + "'");
  {
    auto digester = startDigester();
    ASSERT_TRUE(eventually([&] { return shownInCatalogue(kImage) == want; }));
    ASSERT_TRUE(eventually([&] { return computed(kBroken) != nullptr; }));
    EXPECT_EQ(digester->hashedCount(), 2u);
    EXPECT_EQ(digest::toHex(*computed(kImage)->extractSha256), sha256sum("xz -dc '" + file + "'"));

    // The thread runs at idle CPU and I/O priority.
    const pid_t tid = digester->threadId();
    ASSERT_GT(tid, 0);
    EXPECT_EQ(::sched_getscheduler(tid), SCHED_IDLE);
    const long ioprio = ::syscall(SYS_ioprio_get, 1, tid);
    EXPECT_EQ(ioprio >> 13, 3) << ioprio;

    // A rescan publishes a new map without digests; it never shows less.
    rescan();
    EXPECT_EQ(shownInCatalogue(kImage), want);
  }
  // A damaged stream: the file digest is kept, the extract is not, one line.
  EXPECT_EQ(countContaining(log.messages(), "xz 압축 해제 실패"), 1);

  // Restart: the stored digests are taken as they are, nothing is read again.
  // A row altered in the store shows that the value comes from there.
  ASSERT_NO_FATAL_FAILURE(alterStoredSha256(kImage, std::string(64, 'e')));
  {
    auto digester = startDigester();
    EXPECT_EQ(shownInCatalogue(kImage), std::string(64, 'e'));  // known before the thread ran
    ASSERT_TRUE(digester->waitUntilIdle(60s));
    EXPECT_EQ(digester->hashedCount(), 0u);
  }
  EXPECT_EQ(countContaining(log.messages(), "xz 압축 해제 실패"), 1);

  // A changed file no longer matches its row and is hashed again.
  writeFile(root + "/qubrixa7/jammy/server/a.img.xz", "changed content");
  {
    auto digester = startDigester();
    ASSERT_TRUE(eventually([&] { return shownInCatalogue(kImage) == digest::toHex(digest::sha256Of("changed content")); }));
    EXPECT_EQ(digester->hashedCount(), 1u);
  }
  auto rows = database->loadDigests();
  ASSERT_TRUE(rows.has_value());
  for (const auto& row : *rows) {
    if (row.path == kImage) {
      EXPECT_EQ(row.sha256, digest::toHex(digest::sha256Of("changed content")));
    }
  }
}

// The service's start: the caller does not wait for the stored digests; they
// join the catalogue shortly after from the thread, without being computed
// again, and a scan published meanwhile gets them too.
TEST_F(DigesterTest, StartedInTheBackgroundTheStoredDigestsJoinLater) {
  {
    auto digester = startDigester();
    ASSERT_TRUE(digester->waitUntilIdle(60s));
  }
  ASSERT_NO_FATAL_FAILURE(alterStoredSha256(kImage, std::string(64, 'e')));
  rescan();  // a map without digests, as the service's first scan publishes
  ASSERT_EQ(shownInCatalogue(kImage), "");

  digest::Digester digester(digest::DigesterConfig{&catalogue, root, database, &published, 30s, 60s});
  digester.startInBackground();
  ASSERT_TRUE(eventually([&] { return shownInCatalogue(kImage) == std::string(64, 'e'); }));
  ASSERT_TRUE(digester.waitUntilIdle(60s));
  EXPECT_EQ(digester.hashedCount(), 0u);
  ASSERT_NE(computed(kBroken), nullptr);
  rescan();
  EXPECT_EQ(shownInCatalogue(kImage), std::string(64, 'e'));
}

TEST_F(DigesterTest, PublishedSidecarShownAndMismatchLoggedOnce) {
  const std::string file = root + "/qubrixa7/jammy/server/a.img.xz";
  const std::string wrong = std::string(64, '0');
  writeFile(file + ".sha256", wrong + "  a.img.xz\n");
  auto digester = startDigester(50ms);  // looks again and again
  ASSERT_TRUE(eventually([&] { return computed(kImage) != nullptr; }));
  EXPECT_EQ(shownInCatalogue(kImage), wrong);  // as published
  auto facts = published.snapshot()->at(kImage);
  EXPECT_TRUE(facts.mismatch());
  std::this_thread::sleep_for(300ms);  // several more looks
  const auto lines = log.messages();
  const std::string computedHex = sha256sum("cat '" + file + "'");
  EXPECT_EQ(countContaining(lines, "SHA-256 불일치"), 1);
  EXPECT_THAT(lines, Contains(HasSubstr("SHA-256 불일치 (" + kImage + "): 게시된 값 " + wrong + ", 계산한 값 " +
                                        computedHex)));

  // The right digest, in capitals: no mismatch.
  std::string upper = computedHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  writeFile(file + ".sha256", upper + "  a.img.xz\n");
  ASSERT_TRUE(eventually([&] { return shownInCatalogue(kImage) == upper; }));
  EXPECT_FALSE(published.snapshot()->at(kImage).mismatch());
}

// FIFOs in the tree (rsync --specials brings them) named like an image and
// like the sidecars of real ones: one that no one writes to (an open for
// reading would wait for a writer for ever) and two held open by a writer
// that never writes (a read would wait for ever). None may hold up the real
// images.
TEST_F(DigesterTest, FifosNamedLikeImagesOrSidecarsHoldNothingUp) {
  const std::string dir = root + "/qubrixa7/jammy/server/";
  const std::string fifoImage = "/download/qubrixa7/jammy/server/fifo.img.xz";
  ASSERT_EQ(::mkfifo((dir + "a.img.xz.sha256").c_str(), 0644), 0);
  std::vector<int> writers;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{writers};
  for (const std::string name : {"fifo.img.xz", "broken.img.xz.sha256"}) {
    ASSERT_EQ(::mkfifo((dir + name).c_str(), 0644), 0) << name;
    writers.push_back(::open((dir + name).c_str(), O_RDWR | O_CLOEXEC));  // both ends: this open does not wait
    ASSERT_GE(writers.back(), 0) << name;
  }
  // Should anything wait on a FIFO all the same, it is let go after a while
  // (the writers leave, and a writer comes to each FIFO again and again), so
  // that the test fails instead of hanging.
  std::atomic<bool> stuck = false;
  std::jthread release([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, stop, 30s, [] { return false; }) || stop.stop_requested()) return;
    stuck = true;
    for (int& writer : writers) {
      ::close(writer);
      writer = -1;
    }
    while (!wake.wait_for(lock, stop, 50ms, [] { return false; }) && !stop.stop_requested()) {
      for (const std::string name : {"a.img.xz.sha256", "fifo.img.xz", "broken.img.xz.sha256"}) {
        const int fd = ::open((dir + name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  });
  rescan();
  ASSERT_NE(shownInCatalogue(fifoImage), "missing");  // catalogued like any image

  auto digester = startDigester(50ms);  // looks again and again
  const std::string want = sha256sum("cat '" + dir + "a.img.xz'");
  ASSERT_TRUE(eventually([&] { return shownInCatalogue(kImage) == want && computed(kBroken) != nullptr; }));
  EXPECT_FALSE(published.snapshot()->at(kImage).mismatch());  // the FIFO published no digest
  std::this_thread::sleep_for(300ms);  // several more looks
  EXPECT_EQ(computed(fifoImage), nullptr);
  EXPECT_EQ(shownInCatalogue(fifoImage), "");
  EXPECT_EQ(digester->hashedCount(), 2u);
  digester.reset();
  EXPECT_FALSE(stuck) << "the digester waited on a FIFO";
}

TEST_F(DigesterTest, FileChangedAfterHashingIsHashedAgainOnTheNextLook) {
  auto digester = startDigester(50ms);
  ASSERT_TRUE(eventually([&] { return computed(kImage) != nullptr; }));
  const std::string file = root + "/qubrixa7/jammy/server/a.img.xz";
  writeFile(file, "new bytes");
  ASSERT_TRUE(eventually([&] { return shownInCatalogue(kImage) == digest::toHex(digest::sha256Of("new bytes")); }));
  EXPECT_EQ(digester->hashedCount(), 3u);
}

// The piece digests live in the store: read back from its row, after a
// restart too, and only for the digest the row describes.
TEST_F(DigesterTest, PiecesAreReadFromTheStoreForTheDigestTheyBelongTo) {
  const std::string bigUrl = "/download/qubrixb3/noble/desktop/big.img.xz";
  const std::string big = root + "/qubrixb3/noble/desktop/big.img.xz";
  std::string bytes(2 * digest::kPieceSize + 5, 'x');
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  writeFile(big, bytes);
  rescan();
  const std::vector<digest::Sha256Digest> want = digest::computeImageDigest(big).value().pieces;
  ASSERT_EQ(want.size(), 3u);
  auto piecesOf = [&](const std::string& url) -> std::vector<digest::Sha256Digest> {
    auto pieces = published.pieces(url, *computed(url));
    EXPECT_TRUE(pieces.has_value());
    return pieces ? **pieces : std::vector<digest::Sha256Digest>{};
  };
  {
    auto digester = startDigester();
    ASSERT_TRUE(eventually([&] { return computed(bigUrl) != nullptr; }));
    EXPECT_EQ(piecesOf(bigUrl), want);
  }
  auto digester = startDigester();
  ASSERT_TRUE(digester->waitUntilIdle(60s));
  EXPECT_EQ(digester->hashedCount(), 0u);
  EXPECT_EQ(piecesOf(bigUrl), want);
  EXPECT_EQ(piecesOf(kImage), digest::computeImageDigest(root + "/qubrixa7/jammy/server/a.img.xz").value().pieces);

  // The file changes: its new digest gets the new pieces, not those kept
  // from the old one.
  const digest::FileDigest old = *published.snapshot()->at(bigUrl).computed();
  bytes[digest::kPieceSize + 1] = 'y';
  writeFile(big, bytes);
  ASSERT_EQ(runCommand("touch -d '2001-02-03 04:05:06' '" + big + "'").status, 0);
  published.requestLook();
  ASSERT_TRUE(eventually([&] { return computed(bigUrl) != nullptr && computed(bigUrl)->sha256 != old.sha256; }));
  const std::vector<digest::Sha256Digest> changed = digest::computeImageDigest(big).value().pieces;
  ASSERT_NE(changed, want);
  EXPECT_EQ(piecesOf(bigUrl), changed);

  // A row gone (a new database file, say): none until the file is hashed
  // again on request; the digest stays shown meanwhile.
  const std::string shown = shownInCatalogue(kBroken);
  ASSERT_EQ(runCommand("sqlite3 '" + tmp / "metadata.db" + "' \"DELETE FROM digests WHERE path = '" + kBroken + "'\"").status, 0);
  auto missing = published.pieces(kBroken, *computed(kBroken));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, digest::PiecesError::Kind::gone);
  published.requestRehash(kBroken);
  ASSERT_TRUE(eventually([&] { return published.pieces(kBroken, *computed(kBroken)).has_value(); }));
  EXPECT_EQ(piecesOf(kBroken), digest::computeImageDigest(root + "/qubrixa7/jammy/server/broken.img.xz").value().pieces);
  EXPECT_EQ(digester->hashedCount(), 2u);
  EXPECT_EQ(shownInCatalogue(kBroken), shown);
}

// Pieces the store did not take stay in memory; a store that cannot be read
// is a failure, not a missing row.
TEST_F(DigesterTest, PiecesWithoutAStoreOrAFailingOne) {
  const std::string file = root + "/qubrixa7/jammy/server/a.img.xz";
  const std::vector<digest::Sha256Digest> want = digest::computeImageDigest(file).value().pieces;
  auto faulty = std::make_shared<FaultyStore>(database);
  for (const bool withStore : {false, true}) {
    SCOPED_TRACE(withStore);
    faulty->failSaves = withStore;
    digest::Digester digester(digest::DigesterConfig{&catalogue, root, withStore ? faulty : nullptr, &published, 30s, 60s});
    digester.start();
    ASSERT_TRUE(digester.waitUntilIdle(60s));
    ASSERT_NE(computed(kImage), nullptr);
    EXPECT_EQ(*published.pieces(kImage, *computed(kImage)).value(), want);
  }
  EXPECT_EQ(countContaining(log.messages(), "다이제스트 저장 실패 (" + kImage + "): database or disk is full"), 1);

  faulty->failSaves = false;
  {
    digest::Digester digester(digest::DigesterConfig{&catalogue, root, faulty, &published, 30s, 60s});
    digester.start();
    ASSERT_TRUE(digester.waitUntilIdle(60s));
  }
  faulty->failRowReads = true;
  auto failed = published.pieces(kImage, *computed(kImage));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, digest::PiecesError::Kind::failed);
  EXPECT_EQ(failed.error().error.message, "disk I/O error");
}

// A digest is kept while its file is away or changed: a file that comes back
// as it was is not read again, and a damaged stream is logged once per
// modification time, however often the file comes and goes.
TEST_F(DigesterTest, AFileThatComesBackAsItWasIsNeitherReadNorLoggedAgain) {
  auto digester = startDigester(50ms);
  ASSERT_TRUE(eventually([&] { return computed(kBroken) != nullptr && computed(kImage) != nullptr; }));
  ASSERT_TRUE(digester->waitUntilIdle(60s));
  const std::string broken = root + "/qubrixa7/jammy/server/broken.img.xz";
  const std::string away = tmp / "broken.img.xz";
  auto damaged = [&] { return countContaining(log.messages(), "xz 압축 해제 실패, 압축 해제 크기와 SHA-256 없음 (" + kBroken); };
  auto settled = [&](std::uint64_t hashed) {
    return eventually([&] { return digester->hashedCount() == hashed && computed(kBroken) != nullptr; }) &&
           digester->waitUntilIdle(60s);
  };
  ASSERT_EQ(damaged(), 1);

  // Away from the catalogue and back, its time kept.
  ASSERT_EQ(::rename(broken.c_str(), away.c_str()), 0);
  rescan();
  ASSERT_TRUE(eventually([&] { return computed(kBroken) == nullptr; }));
  ASSERT_EQ(::rename(away.c_str(), broken.c_str()), 0);
  rescan();
  ASSERT_TRUE(settled(2));

  // New bytes at a new time: read and logged again; then the old bytes at
  // the old time: read again (that digest was replaced), not logged again.
  const std::string before = readFile(broken);
  ASSERT_EQ(runCommand("touch -r '" + broken + "' '" + tmp / "stamp" + "'").status, 0);
  writeFile(broken, "still not an xz stream");
  ASSERT_EQ(runCommand("touch -d '2001-02-03 04:05:06' '" + broken + "'").status, 0);
  ASSERT_TRUE(settled(3));
  EXPECT_EQ(damaged(), 2);
  writeFile(broken, before);
  ASSERT_EQ(runCommand("touch -r '" + tmp / "stamp" + "' '" + broken + "'").status, 0);
  ASSERT_TRUE(settled(4));
  EXPECT_EQ(damaged(), 2);
  EXPECT_EQ(digest::toHex(computed(kBroken)->sha256), digest::toHex(digest::sha256Of(before)));
}

TEST_F(DigesterTest, ManySmallImagesAllArriveInTheCatalogue) {
  for (int i = 0; i < 150; ++i) writeFile(root + "/qubrixb3/noble/v" + std::to_string(i % 7) + "/i" + std::to_string(i) + ".img.xz", std::to_string(i));
  rescan();
  auto digester = startDigester();
  ASSERT_TRUE(eventually([&] {
    auto images = catalogue.snapshot();
    for (const auto& [board, files] : *images) {
      for (const auto& info : files) {
        if (info.SHA256().empty()) return false;
      }
    }
    return true;
  }, 180s));
  EXPECT_EQ(digester->hashedCount(), 152u);
  EXPECT_EQ(shownInCatalogue("/download/qubrixb3/noble/v3/i10.img.xz"), digest::toHex(digest::sha256Of("10")));
}

// Metalink readers on other threads while digests arrive: every published
// digest has its pieces, from the store or, when it could not save them,
// from memory.
TEST_F(DigesterTest, EveryPublishedDigestHasItsPiecesWhileOthersArrive) {
  for (int i = 0; i < 40; ++i) writeFile(root + "/qubrixb3/noble/v" + std::to_string(i % 4) + "/i" + std::to_string(i) + ".img.xz", std::to_string(i));
  rescan();
  auto faulty = std::make_shared<FaultyStore>(database);
  for (const bool saves : {true, false}) {
    SCOPED_TRACE(saves);
    faulty->failSaves = !saves;
    digest::DigestState state;
    digest::Digester digester(digest::DigesterConfig{&catalogue, root, faulty, &state, 30s, 60s});
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        while (!done) {
          auto facts = state.snapshot();
          for (const auto& [url, f] : *facts) {
            if (!f.computed()) continue;
            auto pieces = state.pieces(url.view(), *f.computed());
            if (!pieces || (*pieces)->size() != 1) ++missing;
          }
        }
      });
    }
    digester.startInBackground();
    EXPECT_TRUE(eventually([&] {
      auto facts = state.snapshot();
      return facts->size() == 42 &&
             std::all_of(facts->begin(), facts->end(), [](const auto& entry) { return entry.second.computed() != nullptr; });
    }, 180s));
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(missing, 0);
    // The next round hashes everything again.
    ASSERT_EQ(runCommand("sqlite3 '" + tmp / "metadata.db" + "' 'DELETE FROM digests'").status, 0);
  }
}

TEST_F(DigesterTest, ProgressIsLoggedWhileWorkRemainsAndNotAfter) {
  // A large sparse file: a second or so of hashing, no disk space.
  const std::string big = root + "/qubrixb3/noble/desktop/big.img.xz";
  writeFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 768 * 1024 * 1024), 0);
  rescan();
  auto digester = startDigester(30s, 50ms);
  ASSERT_TRUE(eventually([&] { return computed("/download/qubrixb3/noble/desktop/big.img.xz") != nullptr; }, 120s));
  ASSERT_TRUE(digester->waitUntilIdle(60s));
  const auto lines = log.messages();
  const int progress = countContaining(lines, "SHA-256 계산 진행: 이미지 3개 중 ");
  EXPECT_GE(progress, 1);
  EXPECT_THAT(lines, Contains(testing::MatchesRegex("SHA-256 계산 진행: 이미지 3개 중 [0-3]개 완료, 0\\.[0-9] GB 남음")));
  std::this_thread::sleep_for(300ms);  // idle: no more lines
  EXPECT_EQ(countContaining(log.messages(), "SHA-256 계산 진행"), progress);
}

}  // namespace
