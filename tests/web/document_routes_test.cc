// The Metalink route with its pieces in the store: what it answers and logs
// when the store has them, cannot be read, or no longer has them (then the
// file itself gives them, as long as it still has the digest).
#include "web/document_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "catalogue/app_state.h"
#include "digest/digest_state.h"
#include "shell/log.h"
#include "shell/options.h"
#include "store/store.h"
#include "support/faulty_store.h"
#include "support/process.h"
#include "support/response_recorder.h"

namespace {

using namespace testing_support;
using testing::HasSubstr;

const std::string kURL = "/download/qubrixa7/jammy/server/a.img.xz";

// Each test starts with a real file, its published catalogue entry and digest, and a database row
// with its pieces, then disturbs one of them and checks the answer, the log and the rehash
// requests. SetUp fills process-wide state (image path, snapshots, piece store, log descriptor),
// which the tests share.
class MetalinkRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::imageRootPath = dir_ / "images";
    const std::string file = shell::imageRootPath + "/qubrixa7/jammy/server/a.img.xz";
    // One byte more than a piece gives two pieces, the second a single byte long, so a full and a
    // short piece are both covered.
    writeFile(file, std::string(digest::kPieceSize + 1, 'z'));
    computed_ = digest::computeImageDigest(file).value();
    ASSERT_EQ(computed_.pieces.size(), 2u);

    auto images = std::make_shared<catalogue::BoardMap>();
    (*images)["QUBRIX-A7"] = {catalogue::FileInfo(
        std::make_shared<const catalogue::ImageGroup>(catalogue::ImageGroup{"QUBRIX-A7", "Ubuntu 22.04 (Jammy)", "Server"}),
        kURL)};
    catalogue::appState.publish(images);
    // Only the FileDigest part of computed_ is published here; the pieces go into the database row
    // below.
    auto facts = std::make_shared<digest::DigestMap>();
    (*facts)[kURL] = {computed_.size, computed_.modTime, "", static_cast<const digest::FileDigest&>(computed_)};
    digest::digestState.publish(facts);

    auto database = store::openStore(dir_ / "metadata.db");
    ASSERT_TRUE(database.has_value());
    ASSERT_TRUE((*database)->createDigestsTable().has_value());
    std::string pieces;
    // The row holds the pieces as raw digest bytes in file order with no separator: two SHA-256
    // digests make 64 bytes.
    for (const auto& piece : computed_.pieces) pieces.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    ASSERT_TRUE((*database)
                    ->saveDigest(store::DigestRow{kURL, computed_.size, computed_.modTime, digest::toHex(computed_.sha256),
                                                  pieces, std::nullopt, ""})
                    .has_value());
    // The wrapper sits over the real database, so a test can make row reads fail, or count them,
    // while the row itself stays in place.
    store_ = std::make_shared<FaultyStore>(*database);
    digest::digestState.setPieceStore(store_);

    logFd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    shell::setLogDescriptor(logFd_);
  }

  // The log goes back to standard error before its descriptor is closed, so no later message is
  // written to a closed one. Dropping the store and draining the rehash requests keeps one test's
  // leftovers out of the next.
  void TearDown() override {
    shell::setLogDescriptor(2);
    ::close(logFd_);
    digest::digestState.setPieceStore(nullptr);
    (void)digest::digestState.takeRehashRequests();
  }

  // The answer's status and body.
  std::pair<int, std::string> get() {
    http::Request r;
    r.method = "GET";
    r.path = "/metalink/qubrixa7/jammy/server/a.img.xz.meta4";
    r.target = r.path;
    // Absolute URLs are built from the Host field; without it there is no base URL for the
    // document.
    r.headers.add("Host", "mirror.test");
    ResponseRecorder w;
    web::serveMetalink(w, r);
    EXPECT_EQ(w.sentHeaders().value("Content-Type"),
              w.status() == 200 ? "application/metalink4+xml" : "text/plain; charset=utf-8");
    return {w.status(), w.body()};
  }

  std::string log() const { return readFile(dir_ / "log"); }
  // Counts newlines, so a message logged twice is noticed where a substring match would still
  // pass.
  long logLines() const {
    const std::string text = log();
    return std::count(text.begin(), text.end(), '\n');
  }

  TempDir dir_;
  // Computed from the file as SetUp wrote it; it does not follow when a test rewrites the file.
  digest::ComputedDigest computed_;
  std::shared_ptr<FaultyStore> store_;
  int logFd_ = -1;
};

TEST_F(MetalinkRouteTest, ThePiecesComeFromTheStoresRow) {
  auto [status, body] = get();
  ASSERT_EQ(status, 200);
  for (const auto& piece : computed_.pieces) EXPECT_THAT(body, HasSubstr("<hash>" + digest::toHex(piece) + "</hash>"));
  EXPECT_EQ(log(), "");
}

TEST_F(MetalinkRouteTest, AStoreThatCannotBeReadIsLoggedAndTheFileGivesThePieces) {
  store_->failRowReads = true;
  auto [status, body] = get();
  ASSERT_EQ(status, 200);
  for (const auto& piece : computed_.pieces) EXPECT_THAT(body, HasSubstr("<hash>" + digest::toHex(piece) + "</hash>"));
  EXPECT_THAT(log(), HasSubstr(" 저장된 조각 다이제스트 읽기 실패 (" + kURL + "): disk I/O error\n"));
  EXPECT_EQ(logLines(), 1);
  // A failed read does not show that the row is missing, so it must not queue a rehash.
  EXPECT_TRUE(digest::digestState.takeRehashRequests().empty());
  // Read from the file once, then kept: the next request asks neither.
  const int reads = store_->rowReads;
  // The store still fails at this point. Had the second request asked it again, the read counter
  // would have moved and a second line could appear in the log.
  EXPECT_EQ(get(), std::make_pair(200, body));
  EXPECT_EQ(store_->rowReads, reads);
  EXPECT_EQ(logLines(), 1);
}

TEST_F(MetalinkRouteTest, AnOutageTheStoreLoggedItselfIsNotLoggedAgain) {
  store_->failRowReads = true;
  // With this flag the store says it has already logged the failure; the route then adds no line
  // of its own but still answers from the file.
  store_->failureLogged = true;
  EXPECT_EQ(get().first, 200);
  EXPECT_EQ(log(), "");
}

TEST_F(MetalinkRouteTest, ARowThatIsGoneIsPutBackAndTheFileGivesThePiecesMeanwhile) {
  // The / binds tighter than +, so the path is joined before the command text. A separate process
  // deletes the row while the store has the database open.
  ASSERT_EQ(runCommand("sqlite3 '" + dir_ / "metadata.db" + "' 'DELETE FROM digests'").status, 0);
  auto [status, body] = get();
  EXPECT_EQ(status, 200);
  EXPECT_THAT(body, HasSubstr("<hash>" + digest::toHex(computed_.pieces[1]) + "</hash>"));
  // Unlike a failed read, a missing row asks for exactly one rehash of this URL and logs nothing.
  EXPECT_EQ(digest::digestState.takeRehashRequests(), std::vector<std::string>{kURL});
  EXPECT_EQ(log(), "");
}

// Bytes changed under the same size and time: the file no longer has the
// digest, so neither the store's pieces (none) nor its own are offered.
TEST_F(MetalinkRouteTest, AFileThatNoLongerHasTheDigestGetsNoMetalink) {
  store_->failRowReads = true;
  const std::string file = shell::imageRootPath + "/qubrixa7/jammy/server/a.img.xz";
  // The stamp must take the file's times before the rewrite, and give them back after it. With the
  // length unchanged too, only the content can reveal the change.
  ASSERT_EQ(runCommand("touch -r '" + file + "' '" + dir_ / "stamp" + "'").status, 0);
  writeFile(file, std::string(digest::kPieceSize + 1, 'y'));
  ASSERT_EQ(runCommand("touch -r '" + dir_ / "stamp" + "' '" + file + "'").status, 0);
  EXPECT_EQ(get(), std::make_pair(404, std::string("404 page not found\n")));
}

}  // namespace

namespace {

// While the catalogue and the digests change (once a second while a large
// tree is hashed), the documents asked for meanwhile do not keep every
// generation of them alive, and each answer is that of the latest ones.
TEST(DocumentCacheTest, OnlyTheLatestSnapshotsAreKept) {
  const auto group = std::make_shared<const catalogue::ImageGroup>(
      catalogue::ImageGroup{"QUBRIX-A7", "Ubuntu 22.04 (Jammy)", "Server"});
  // The path picks the handler: the JSON list for its own path, the feed for everything else.
  auto get = [](const char* path, const char* host) {
    http::Request r;
    r.method = "GET";
    r.path = path;
    r.target = r.path;
    r.headers.add("Host", host);
    ResponseRecorder w;
    if (std::string_view(path) == "/api/images.json") {
      web::serveImagesJson(w, r);
    } else {
      web::serveFeed(w, r);
    }
    EXPECT_EQ(w.status(), 200);
    return w.body();
  };
  // Weak pointers watch the snapshots without keeping them alive, so expired() tells whether
  // anyone else still holds one.
  std::vector<std::weak_ptr<const catalogue::BoardMap>> catalogues;
  std::vector<std::weak_ptr<const digest::DigestMap>> digests;
  std::string first;
  for (int generation = 0; generation < 5; ++generation) {
    auto images = std::make_shared<catalogue::BoardMap>();
    (*images)["QUBRIX-A7"] = {catalogue::FileInfo(group, kURL)};
    (*images)["QUBRIX-A7"][0].Count = generation;
    auto facts = std::make_shared<digest::DigestMap>();
    // Recorded before the moves below, which leave the loop without a reference of its own.
    catalogues.push_back(images);
    digests.push_back(facts);
    catalogue::appState.publish(std::move(images));
    digest::digestState.publish(std::move(facts));
    const std::string json = get("/api/images.json", "mirror.test");
    EXPECT_THAT(json, HasSubstr("\"Count\":" + std::to_string(generation)));
    (void)get("/api/images.json", "other.test");
    (void)get("/feed.atom", "mirror.test");
    if (generation == 0) first = json;
  }
  // Generations 0 to 3 have been replaced and must be gone; number 4 is still the published one.
  for (int generation = 0; generation < 4; ++generation) {
    EXPECT_TRUE(catalogues[generation].expired()) << "generation " << generation;
    EXPECT_TRUE(digests[generation].expired()) << "generation " << generation;
  }
  EXPECT_FALSE(catalogues[4].expired());
  // The first answer carried a count of 0 and this one carries 4, so equal texts would mean a
  // stale document.
  EXPECT_NE(first, get("/api/images.json", "mirror.test"));
}

}  // namespace
