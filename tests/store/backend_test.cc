// The store's behaviours on both back-ends, then what only the PostgreSQL
// back-end does: its URIs, the texts a server refuses, start-up errors, and
// losing the server while serving.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "shell/log.h"
#include "store/postgres.h"
#include "store/postgres_uri.h"

namespace {

using store_testing::BackendTest;
using store_testing::Kind;
using testing::HasSubstr;
using testing_support::PostgresServer;
using Clock = std::chrono::steady_clock;

TEST_P(BackendTest, IncrementCreatesThenRaisesTheRow) {
  const std::string path = "/download/rpi4/jammy/server/a.img.xz";
  EXPECT_EQ(countOf(path), 0);
  increment(path);
  EXPECT_EQ(countOf(path), 1);
  increment(path);
  EXPECT_EQ(countOf(path), 2);
  EXPECT_EQ(rawQuery("SELECT count(*) FROM downloads"), "1");
  EXPECT_EQ(store_->idleCount(), 1u);
}

TEST_P(BackendTest, KeysCompareByteForByte) {
  // Each of these is a row of its own.
  const std::vector<std::string> paths = {
      "/download/a.img.xz", "/download/A.img.xz", "/download/a.img.xz ", "/download/", "", "/download/a",
      "/download/é",        "/download/e\xCC\x81", "/download/'; DROP TABLE downloads; --", "/download/$1 \\ %",
  };
  for (std::size_t i = 0; i < paths.size(); ++i)
    for (std::size_t n = 0; n <= i; ++n) increment(paths[i]);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(countOf(paths[i]), static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(countOf("/download/b.img.xz"), 0);
  EXPECT_EQ(rawQuery("SELECT count(*) FROM downloads"), std::to_string(paths.size()));
}

TEST_P(BackendTest, BytesThatAreNotTextAreKeysInTheFileAndRefusedByTheServer) {
  // A file keeps any bytes; a server's text holds no NUL and only UTF-8, and
  // such a path must neither be cut short (counting another path) nor fail
  // the increments that share its commit.
  const std::vector<std::string> paths = {std::string("/download/a\0b", 13), "/download/\xFF\xFE",
                                          "/download/\xED\xA0\x80", "/download/\xC0\xAF"};
  for (const auto& path : paths) {
    SCOPED_TRACE(testing::PrintToString(path));
    auto done = store_->increment(path);
    EXPECT_EQ(done.has_value(), !isPostgres());
    EXPECT_EQ(countOf(path), isPostgres() ? 0 : 1);
  }
  EXPECT_EQ(countOf("/download/a"), 0);
  EXPECT_EQ(rawQuery("SELECT count(*) FROM downloads"), isPostgres() ? "0" : std::to_string(paths.size()));
}

TEST_P(BackendTest, TableAndRowsSurviveAReopen) {
  increment("/download/a");
  increment("/download/a");
  increment("/download/b");
  reopen();
  EXPECT_EQ(countOf("/download/a"), 2);
  EXPECT_EQ(countOf("/download/b"), 1);
}

TEST_P(BackendTest, AnExistingTableIsNotTouchedWhateverItsColumns) {
  rawQuery("DROP TABLE downloads");
  rawQuery("CREATE TABLE downloads (path TEXT PRIMARY KEY, count BIGINT NOT NULL DEFAULT 0, extra TEXT)");
  rawQuery("INSERT INTO downloads (path, count, extra) VALUES ('/download/x', 7, 'kept')");
  reopen();
  increment("/download/x");
  EXPECT_EQ(countOf("/download/x"), 8);
  EXPECT_EQ(rawQuery("SELECT extra FROM downloads WHERE path = '/download/x'"), "kept");
}

TEST_P(BackendTest, CountsAreSixtyFourBit) {
  increment("/download/big");
  rawQuery("UPDATE downloads SET count = 1099511627776 WHERE path = '/download/big'");
  increment("/download/big");
  EXPECT_EQ(countOf("/download/big"), 1099511627777);
}

TEST_P(BackendTest, AllCountsAtOnceAgreeWithTheLookups) {
  // Orders that a collation other than the bytes' would get wrong.
  const std::vector<std::string> paths = {"/download/b.img.xz", "/download/a.img.xz", "/download/a.img.xz",
                                          "/download/\xc3\xa9.img.xz", "/download/e\xcc\x81.img.xz",
                                          "/download/Z.img.xz", "/download/a-b", "/download/a_b", "/download/a b",
                                          "/download/\xf0\x9f\x98\x80", "/download/\xef\xbf\xbd"};
  for (const auto& path : paths) increment(path);
  auto table = store_->allCounts();
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->size(), paths.size() - 1);
  std::vector<std::string> asked = paths;
  asked.insert(asked.end(), {"/download/z.img.xz", "/download/A.img.xz", "/download/missing", ""});
  for (const auto& path : asked) {
    SCOPED_TRACE(path);
    EXPECT_EQ(table->countOf(path), countOf(path));
  }
}

TEST_P(BackendTest, DigestsAreKeptWholeAndReplacedByPath) {
  // Piece hashes are raw bytes: NUL and high bytes must come back as stored.
  std::string pieces(64, '\0');
  pieces[5] = '\xff';
  pieces[63] = '\x80';
  const store::DigestRow damaged{"/download/b/c/v/x.img.xz", 10, 1'700'000'000'123'456'789, std::string(64, 'a'),
                                 std::string(32, '\x01'), std::nullopt, ""};
  store::DigestRow good{"/download/b/c/v/y.img.xz", 5'000'000'000, -42, std::string(64, 'b'), pieces,
                        9'000'000'000, std::string(64, 'c')};
  ASSERT_TRUE(store_->createDigestsTable());
  ASSERT_TRUE(store_->createDigestsTable());  // again: the table is there
  ASSERT_TRUE(store_->saveDigest(damaged));
  ASSERT_TRUE(store_->saveDigest(good));
  good.sha256 = std::string(64, 'd');
  ASSERT_TRUE(store_->saveDigest(good));  // the same path: replaced
  reopen();
  auto rows = store_->loadDigests();
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  for (const store::DigestRow& row : *rows) {
    const store::DigestRow& want = row.path == damaged.path ? damaged : good;
    SCOPED_TRACE(row.path);
    store_testing::expectSameDigestRow(row, want);
  }
  // Row by row, the pieces only measured; and one row whole by its path.
  std::vector<std::string> seen;
  auto visited = store_->forEachDigest([&](const store::DigestSummary& row) {
    const store::DigestRow& want = row.path == damaged.path ? damaged : good;
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.size, want.size);
    EXPECT_EQ(row.modTime, want.modTime);
    EXPECT_EQ(row.sha256, want.sha256);
    EXPECT_EQ(row.piecesBytes, static_cast<std::int64_t>(want.pieces.size()));
    EXPECT_EQ(row.extractSize, want.extractSize);
    EXPECT_EQ(row.extractSha256, want.extractSha256);
    seen.emplace_back(row.path);
  });
  ASSERT_TRUE(visited) << visited.error().message;
  EXPECT_THAT(seen, testing::UnorderedElementsAre(damaged.path, good.path));
  for (const store::DigestRow* want : std::vector<const store::DigestRow*>{&damaged, &good}) {
    auto one = store_->loadDigest(want->path);
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_TRUE(one->has_value());
    store_testing::expectSameDigestRow(**one, *want);
  }
  // No row: none, also for a path the server could not even hold.
  for (const std::string& path :
       std::vector<std::string>{"/download/b/c/v/z.img.xz", "/download/\xff", std::string("/download/a\0b", 13)}) {
    auto none = store_->loadDigest(path);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->has_value());
  }
  // The counts beside them are untouched.
  EXPECT_EQ(rawQuery("SELECT count(*) FROM downloads"), "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, testing::Values(Kind::sqlite, Kind::postgres),
                         store_testing::kindName);

TEST(OpenStore, ChoosesTheBackEndByThePrefix) {
  testing_support::TempDir dir;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"postgres://u@127.0.0.1/db", true}, {"postgresql://u@127.0.0.1/db", true},
      {"postgresql:///db", true},          {"metadata.db", false},
      {"Postgres://u@h/db", false},        {"file:postgresql://x", false},
      {"postgresql:", false},              {dir / "postgres://x", false},
  };
  for (const auto& [source, postgres] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(store::isPostgresURI(source), postgres);
    auto opened = store::openStore(source);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(dynamic_cast<store::PostgresStore*>(opened->get()) != nullptr, postgres);
  }
}

TEST(PostgresURI, ThePasswordIsTakenOutAndNothingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://admin:s3cret@db.example:5433/counts", "postgresql://admin@db.example:5433/counts"},
      {"postgres://admin:s3cret@db/counts?sslmode=require", "postgres://admin@db/counts?sslmode=require"},
      {"postgresql://admin@db/counts", "postgresql://admin@db/counts"},
      {"postgresql://db/counts?user=a&password=s3cret&sslmode=require", "postgresql://db/counts?user=a&sslmode=require"},
      {"postgresql://db/counts?password=s3cret", "postgresql://db/counts"},
      {"postgresql://db/counts?pass%77ord=s3cret&application_name=x", "postgresql://db/counts?application_name=x"},
      {"postgresql://a:b@c@h/d", "postgresql://a@c@h/d"},  // libpq's user part ends at the first "@"
      {"postgresql://a:p%40ss@h/d", "postgresql://a@h/d"},
      {"postgresql://:s3cret@h/d", "postgresql://@h/d"},
      {"postgresql://h/path:with@sign", "postgresql://h/path:with@sign"},  // no "@" before the "/"
      {"postgresql://a:x@h,b:2/d?passfile=/p", "postgresql://a@h,b:2/d?passfile=/p"},
      {"postgresql://", "postgresql://"},
      {"metadata.db", "metadata.db"},
  };
  for (const auto& [uri, want] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(store::withoutPassword(uri), want);
    EXPECT_EQ(store::displayedDataSource(uri), want);
  }
  EXPECT_EQ(store::passwordsIn("postgresql://a:one@h/d?password=two"), (std::vector<std::string>{"one", "two"}));
}

TEST(PostgresURI, AMalformedURIIsRefusedWithoutItsPassword) {
  auto opened = store::openPostgres("postgresql://admin:Pw-in-uri@[::1/counts");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().message, testing::Not(HasSubstr("Pw-in-uri")));
  EXPECT_FALSE(opened.error().message.empty());
  EXPECT_FALSE(store::openPostgres("postgresql://h/d?nonsense_option=1"));
}

// The log in a file of the test's own, for the lines of an outage.
class LogFile {
 public:
  LogFile() : path_(dir_ / "log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    shell::setLogDescriptor(fd_);
  }
  ~LogFile() {
    shell::setLogDescriptor(2);
    ::close(fd_);
  }
  std::string text() const { return testing_support::readFile(path_); }
  std::size_t lines(std::string_view containing) const {
    std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(containing); at != std::string::npos; at = all.find(containing, at + 1)) ++n;
    return n;
  }

 private:
  testing_support::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

const std::string kLostPrefix = "DB 서버 연결이 끊겼습니다.";
const std::string kBackPrefix = "DB 서버에 다시 연결되었습니다.";

class PostgresStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = testing_support::sharedPostgres();
    if (server_ == nullptr) GTEST_SKIP() << testing_support::postgresMissingReason();
    database_ = server_->createDatabase();
  }
  std::shared_ptr<store::PostgresStore> open(const std::string& uri) {
    auto opened = store::openPostgres(uri);
    EXPECT_TRUE(opened) << opened.error().message;
    return opened.value_or(nullptr);
  }
  // Waits until `done` holds, for up to 20 s.
  template <typename Done>
  static bool eventually(Done done) {
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  PostgresServer* server_ = nullptr;
  std::string database_;
};

TEST_F(PostgresStoreTest, StartUpErrorsAreTheServersOwnMessages) {
  server_->query(database_,
                 "CREATE ROLE norights LOGIN PASSWORD 'pw1';"
                 "CREATE ROLE reader LOGIN PASSWORD 'pw2';"
                 "CREATE TABLE downloads (path TEXT PRIMARY KEY, count BIGINT NOT NULL DEFAULT 0);"
                 "GRANT SELECT ON downloads TO reader;");
  const std::string other = server_->createDatabase();
  const std::string port = std::to_string(server_->port());
  const std::string unused = std::to_string(testing_support::freePort());
  struct Case {
    std::string uri;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"postgresql://admin:x@127.0.0.1:" + unused + "/" + database_, "Connection refused"},
      {server_->uri(database_, "admin", "wrong-password"), "password authentication failed for user \"admin\""},
      {server_->uri(database_, "nobody_here", "x"), "password authentication failed for user \"nobody_here\""},
      {server_->uri("no_such_database"), "database \"no_such_database\" does not exist"},
      // No table yet, and no right to create one (the public schema's default).
      {server_->uri(other, "norights", "pw1"), "permission denied for schema public"},
      // A table made by someone else, which this role may only read.
      {server_->uri(database_, "reader", "pw2"), "permission denied for table downloads"},
  };
  LogFile log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto store = open(c.uri);
    ASSERT_TRUE(store);
    auto created = store->createTable();
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().message, HasSubstr(c.message));
    EXPECT_EQ(created.error().message.find('\n'), std::string::npos);
    EXPECT_FALSE(created.error().alreadyLogged);
    EXPECT_FALSE(store->isDown());
  }
  // Start-up failures are the caller's fatal line, never an outage of the store.
  EXPECT_EQ(log.text(), "");
}

TEST_F(PostgresStoreTest, AllCountsAtOnceOnlyWhereTheColumnComparesByteForByte) {
  struct Case {
    const char* name;
    const char* setup;
    bool readable;
  } cases[] = {
      {"the store's own table", "", true},
      {"32-bit counts, a NULL count",
       "DROP TABLE downloads; CREATE TABLE downloads (path TEXT PRIMARY KEY, count INTEGER);"
       "INSERT INTO downloads VALUES ('/download/a', 5), ('/download/b', NULL);",
       true},
      {"case-insensitive paths",
       "DROP TABLE downloads;"
       "CREATE COLLATION ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
       "CREATE TABLE downloads (path TEXT COLLATE ci PRIMARY KEY, count BIGINT NOT NULL DEFAULT 0);"
       "INSERT INTO downloads VALUES ('/download/A', 5);",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = server_->createDatabase();
    auto store = open(server_->uri(database));
    ASSERT_TRUE(store->createTable());
    if (*c.setup) server_->query(database, c.setup);
    auto table = store->allCounts();
    EXPECT_EQ(table.has_value(), c.readable);
    if (!table) continue;
    for (const char* path : {"/download/a", "/download/b", "/download/c"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(table->countOf(path), store->lookup(path).value_or(-1));
    }
  }
}

TEST_F(PostgresStoreTest, ARoleThatMayReadAndWriteTheTableNeedNotCreateIt) {
  server_->query(database_,
                 "CREATE ROLE writer LOGIN PASSWORD 'pw3';"
                 "CREATE TABLE downloads (path TEXT PRIMARY KEY, count BIGINT NOT NULL DEFAULT 0);"
                 "GRANT SELECT, INSERT, UPDATE ON downloads TO writer;");
  auto store = open(server_->uri(database_, "writer", "pw3"));
  ASSERT_TRUE(store->createTable());
  ASSERT_TRUE(store->increment("/download/x"));
  EXPECT_EQ(store->lookup("/download/x").value_or(-1), 1);
}

TEST_F(PostgresStoreTest, ThePathIsAParameterNeverStatementText) {
  auto store = open(server_->uri(database_));
  ASSERT_TRUE(store->createTable());
  const std::string hostile = "/download/x'); DELETE FROM downloads; --";
  ASSERT_TRUE(store->increment("/download/keep"));
  ASSERT_TRUE(store->increment(hostile));
  EXPECT_EQ(store->lookup(hostile).value_or(-1), 1);
  EXPECT_EQ(store->lookup("/download/keep").value_or(-1), 1);
  EXPECT_EQ(server_->query(database_, "SELECT count(*) FROM downloads"), "2");
}

TEST_F(PostgresStoreTest, LosingTheServerLogsOnceFailsFastAndReconnects) {
  auto store = open(server_->uri(database_));
  ASSERT_TRUE(store->createTable());
  ASSERT_TRUE(store->increment("/download/a"));
  LogFile log;
  ASSERT_TRUE(server_->stop());

  constexpr int kTries = 20;
  int failed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kTries; ++i) {
    auto done = store->increment("/download/a");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().alreadyLogged) << done.error().message;
    ++failed;
    auto count = store->lookup("/download/a");
    ASSERT_FALSE(count);
    EXPECT_TRUE(count.error().alreadyLogged);
  }
  // Down, the store does not wait for the server at every call (generous bound).
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(store->isDown());
  EXPECT_EQ(log.lines(kLostPrefix), 1u) << log.text();
  EXPECT_EQ(log.lines(kBackPrefix), 0u);

  ASSERT_TRUE(server_->restart());
  ASSERT_TRUE(eventually([&] { return !store->isDown(); })) << log.text();
  EXPECT_EQ(log.lines(kBackPrefix + " 연결이 끊긴 동안 세지 못한 다운로드: " + std::to_string(failed) + "건"), 1u)
      << log.text();
  ASSERT_TRUE(store->increment("/download/a"));
  EXPECT_EQ(store->lookup("/download/a").value_or(-1), 2);
  EXPECT_EQ(log.lines(kLostPrefix), 1u);
}

TEST_F(PostgresStoreTest, IdleConnectionsThatARestartClosedAreReplacedQuietly) {
  auto store = open(server_->uri(database_));
  ASSERT_TRUE(store->createTable());
  ASSERT_TRUE(store->increment("/download/a"));
  ASSERT_GE(store->idleCount(), 1u);
  LogFile log;
  ASSERT_TRUE(server_->stop());
  ASSERT_TRUE(server_->restart());
  // Nothing used the store meanwhile: its next call takes a fresh connection.
  ASSERT_TRUE(store->increment("/download/a"));
  EXPECT_EQ(store->lookup("/download/a").value_or(-1), 2);
  EXPECT_FALSE(store->isDown());
  EXPECT_EQ(log.text(), "");
}

TEST_F(PostgresStoreTest, ALostConnectionWithTheServerStillThereIsNoOutage) {
  auto store = open(server_->uri(database_));
  ASSERT_TRUE(store->createTable());
  ASSERT_TRUE(store->increment("/download/a"));
  LogFile log;
  // Ends the store's sessions while the server stays up.
  server_->query("postgres",
                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'imgserve'");
  for (int i = 0; i < 3; ++i) {
    auto done = store->increment("/download/a");
    EXPECT_TRUE(done) << done.error().message;
  }
  EXPECT_FALSE(store->isDown());
  EXPECT_EQ(store->lookup("/download/a").value_or(-1), 4);
  EXPECT_EQ(log.lines(kLostPrefix), 0u) << log.text();
}

}  // namespace
