/*
 * Runs the download counter store against real SQLite files in temporary directories, from path
 * parsing and key comparison to connection pooling, open and lock errors, and recovery when the
 * file is swapped underneath. Opening is lazy: openDatabase succeeds before any file is touched,
 * and a bad path shows up at the first statement, so the two results are checked separately.
 * Counts written through the store are often read back over a separate raw connection, which sees
 * what reached the file and not what the pool holds. The log descriptor and store::db are
 * process-wide, so whatever changes them puts them back or does so in a forked child.
 */
#include "store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/log.h"
#include "shell/options.h"
#include "store/database.h"
#include "store/sqlite_handle.h"
#include "store_fixture.h"
#include "support/process.h"

namespace {

using store_testing::RawConnection;
using store_testing::StoreTest;
using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(ConnectionFileName, FollowsTheDataSourceRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"metadata.db", "metadata.db"},
      {"/var/lib/x.db", "/var/lib/x.db"},
      {"metadata.db?_timeout=1&x=y", "metadata.db"},
      {"a?", "a"},
      {"?odd", "?odd"},  // a "?" at the first character belongs to the name
      {"??", "?"},
      {"", ""},
      {"file:metadata.db", "file:metadata.db"},
      {"file:metadata.db?mode=ro&cache=shared", "file:metadata.db?mode=ro&cache=shared"},
      {"File:x?y", "File:x"},  // the scheme is matched as written
  };
  for (const auto& [source, want] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(store::connectionFileName(source), want);
  }
}

// The connection is made by the first statement, not here. The error tests below rely on this when
// they expect openDatabase to succeed on paths that cannot be opened.
TEST(OpenDatabase, TouchesNoFile) {
  TempDir dir;
  auto opened = store::openDatabase(dir / "metadata.db");
  ASSERT_TRUE(opened);
  EXPECT_FALSE(fs::exists(dir / "metadata.db"));
  EXPECT_EQ((*opened)->idleCount(), 0u);
}

// sqlite_master keeps the text of the CREATE TABLE statement with its white space, so even
// reindenting createTableSQL changes this result.
TEST_F(StoreTest, TableDefinitionReachesTheFileAsWritten) {
  RawConnection raw(path_);
  EXPECT_EQ(raw.query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'downloads'"),
            "CREATE TABLE downloads (\n"
            "\t\tpath TEXT PRIMARY KEY,\n"
            "\t\tcount INTEGER NOT NULL DEFAULT 0\n"
            "\t)");
  // The first statement left its connection idle for reuse.
  EXPECT_EQ(database_->idleCount(), 1u);
}

// A path without a row counts as 0 and is not an error. The single row at the end shows that the
// second increment updated the row instead of adding another, and the idle count shows that these
// calls took turns on one connection.
TEST_F(StoreTest, IncrementCreatesThenRaisesTheRow) {
  const std::string path = "/download/rpi4/jammy/server/a.img.xz";
  EXPECT_EQ(countOf(path), 0);
  increment(path);
  EXPECT_EQ(countOf(path), 1);
  increment(path);
  EXPECT_EQ(countOf(path), 2);
  RawConnection raw(path_);
  EXPECT_EQ(raw.query("SELECT count(*) FROM downloads"), "1");
  EXPECT_EQ(database_->idleCount(), 1u);
}

// The keys differ by case, a trailing space, an embedded NUL, composed against decomposed accents,
// or bytes that are not valid UTF-8. The NUL key needs its explicit length of 13, since otherwise
// the string would end at the NUL and duplicate "/download/a".
TEST_F(StoreTest, KeysCompareByteForByte) {
  // Each of these is a row of its own.
  const std::vector<std::string> paths = {
      "/download/a.img.xz", "/download/A.img.xz", "/download/a.img.xz ", "/download/",
      "", std::string("/download/a\0b", 13), "/download/a", "/download/é", "/download/e\xCC\x81",
      "/download/'; DROP TABLE downloads; --", "/download/\xFF\xFE",
  };
  // Path i is raised i + 1 times, so merged keys give a wrong sum and not just a missing row. If
  // the first two were compared without case, both would read 1 + 2 = 3 instead of 1 and 2.
  for (std::size_t i = 0; i < paths.size(); ++i)
    for (std::size_t n = 0; n <= i; ++n) increment(paths[i]);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(countOf(paths[i]), static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(countOf("/download/b.img.xz"), 0);
  RawConnection raw(path_);
  EXPECT_EQ(raw.query("SELECT count(*) FROM downloads"), std::to_string(paths.size()));
  // SQLite allows NULL in a TEXT primary key, and binding a null pointer stores NULL. The empty
  // path must therefore go in as empty text, or lookups by equality would never find it.
  EXPECT_EQ(raw.query("SELECT count(*) FROM downloads WHERE path IS NULL"), "0");
}

// Busy timeout and synchronous belong to a connection, not to the file, so they are read through a
// leased connection; a raw one would show SQLite's defaults.
TEST_F(StoreTest, ConnectionsAreSetUpAsRequired) {
  auto lease = database_->acquire();
  ASSERT_TRUE(lease);
  // Copies the text out before the statement is finalized, because SQLite owns the column's
  // memory. Without a row the result stays empty and the comparison fails.
  auto value = [&](const char* sql) {
    std::string out;
    auto statement = store::prepare(lease->connection(), sql);
    EXPECT_TRUE(statement);
    if (statement && sqlite3_step(statement->get()) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 0));
    return out;
  };
  EXPECT_EQ(value("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(value("PRAGMA locking_mode"), "normal");
  EXPECT_EQ(value("PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(value("PRAGMA journal_mode"), "delete");
}

TEST_F(StoreTest, AKeptStatementIsFoundAgainWithoutItsBindingsAndGoesWithItsConnection) {
  auto connection = store::openConnection(path_);
  ASSERT_TRUE(connection);
  sqlite3* db = connection->get();
  // The text bound to the first use is gone from the next one.
  auto echo = [&](std::optional<std::string_view> text) {
    // The handle lives until the lambda returns, which gives the statement back so that the next
    // call with the same text can find it.
    auto statement = store::reuse(db, "SELECT ?1");
    EXPECT_TRUE(statement);
    if (!statement) return std::pair<sqlite3_stmt*, std::string>{};
    if (text) {
      EXPECT_TRUE(store::bindText(statement->get(), 1, *text));
    }
    EXPECT_EQ(sqlite3_step(statement->get()), SQLITE_ROW);
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 0));
    // The pointer is returned for comparing identity and the text as a copy. An unbound parameter
    // evaluates to NULL, for which sqlite3_column_text returns a null pointer.
    return std::pair<sqlite3_stmt*, std::string>{statement->get(), value ? value : "NULL"};
  };
  auto [first, firstValue] = echo("/download/a");
  auto [again, againValue] = echo(std::nullopt);
  EXPECT_EQ(firstValue, "/download/a");
  EXPECT_EQ(againValue, "NULL");
  // Equal pointers show that the second call got the kept statement and did not compile a new one.
  EXPECT_EQ(first, again);
  // Another text is another statement; a text that does not compile is an error.
  auto other = store::reuse(db, "SELECT 2");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first);
  other.value().reset();
  auto broken = store::reuse(db, "SELEC 1");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("syntax error"), std::string::npos);
  // The kept statements are finalized as the connection closes: no statement
  // would keep the closed connection alive (the sanitizer build sees a leak).
  int kept = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) ++kept;
  // "SELECT ?1" and "SELECT 2" remain although both handles were given back; the text that failed
  // to compile adds none.
  EXPECT_EQ(kept, 2);
  // From here on db and first point to freed objects and must not be used.
  connection->reset();
}

TEST_F(StoreTest, PoolReusesIdleConnectionsAndHasNoUpperBound) {
  // Many statements at once each hold a connection of their own.
  std::vector<store::Database::Lease> leases;
  // Going 8 past the idle limit shows two things: acquire does not block or fail at the limit, and
  // the surplus is closed when the leases are returned.
  for (std::size_t i = 0; i < store::Database::kMaxIdleConnections + 8; ++i) {
    auto lease = database_->acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    // Two live leases must never share a connection, or their statements would run in the same
    // transaction.
    for (const auto& other : leases) ASSERT_NE(other.connection(), lease->connection());
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(database_->idleCount(), 0u);
  sqlite3* first = leases.front().connection();
  // Returns kMaxIdleConnections + 8 connections at once; the pool keeps the maximum and closes the
  // other 8.
  leases.clear();
  EXPECT_EQ(database_->idleCount(), store::Database::kMaxIdleConnections);
  // A returned connection is taken again before a new one is opened.
  std::vector<sqlite3*> reused;
  for (std::size_t i = 0; i < store::Database::kMaxIdleConnections; ++i) {
    auto lease = database_->acquire();
    ASSERT_TRUE(lease);
    reused.push_back(lease->connection());
    // Holding on to the lease keeps its connection out of the pool, so the next round has to take
    // a different one. After as many rounds as there were idle connections, none is left.
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(database_->idleCount(), 0u);
  // first is used purely as an address here. Finding it again shows that the pool handed out a
  // connection from the first round.
  EXPECT_NE(std::find(reused.begin(), reused.end(), first), reused.end());
}

TEST_F(StoreTest, FileUriOpensTheSameFile) {
  increment("/download/x");
  auto viaUri = store::openDatabase("file:" + path_);
  ASSERT_TRUE(viaUri);
  auto count = store::lookupDownloadCount(**viaUri, "/download/x");
  ASSERT_TRUE(count) << count.error().message;
  // The 1 was written through the plain path, so reading it through the URI proves that both names
  // lead to the same file.
  EXPECT_EQ(*count, 1);
  // The URI's own parameters reach SQLite.
  auto readOnly = store::openDatabase("file:" + path_ + "?mode=ro");
  // Opening read-only is no error in itself; the refusal comes with the first write.
  ASSERT_TRUE(readOnly);
  auto denied = store::incrementDownloadCount(**readOnly, "/download/x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "attempt to write a readonly database");
  EXPECT_EQ(countOf("/download/x"), 1);
}

// The counterpart of the URI case: here "mode=ro" is dropped with the rest of the parameters, so
// the writes succeed.
TEST(DataSource, ParametersAreCutOffAPlainPath) {
  TempDir dir;
  auto opened = store::openDatabase(dir / "counts.db?cache=shared&mode=ro");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(store::exec(**opened, store::createTableSQL));
  ASSERT_TRUE(store::incrementDownloadCount(**opened, "/download/x"));
  EXPECT_TRUE(fs::exists(dir / "counts.db"));
  // A single directory entry rules out a second file with the "?" in its name, and a rollback
  // journal left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(OpenErrors, MissingDirectory) {
  TempDir dir;
  auto opened = store::openDatabase(dir / "missing/metadata.db");
  ASSERT_TRUE(opened);
  auto created = store::exec(**opened, store::createTableSQL);
  ASSERT_FALSE(created);
  // The text before the colon is SQLite's; the part after it is the system's reason for the failed
  // open.
  EXPECT_EQ(created.error().message, "unable to open database file: no such file or directory");
  EXPECT_EQ((*opened)->idleCount(), 0u);  // the failed connection was closed, not pooled
  // The store does not create missing parent directories.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// SQLite notices the wrong header when it first reads the file, so the error belongs to the
// statement. The content is compared afterwards because a file that is not a database must not be
// overwritten, and the lookup shows that a second call meets the same error.
TEST(OpenErrors, NotADatabase) {
  TempDir dir;
  testing_support::writeFile(dir / "metadata.db", std::string(4096, 'x'));
  auto opened = store::openDatabase(dir / "metadata.db");
  ASSERT_TRUE(opened);
  auto created = store::exec(**opened, store::createTableSQL);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "file is not a database");
  EXPECT_EQ(testing_support::readFile(dir / "metadata.db"), std::string(4096, 'x'));
  auto count = store::lookupDownloadCount(**opened, "/download/x");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "file is not a database");
}

TEST(OpenErrors, DirectoryInPlaceOfTheFile) {
  TempDir dir;
  testing_support::makeDirs(dir / "metadata.db");
  auto opened = store::openDatabase(dir / "metadata.db");
  ASSERT_TRUE(opened);
  auto created = store::exec(**opened, store::createTableSQL);
  ASSERT_FALSE(created);
  // Just the start is compared, which leaves open the system's reason that may follow.
  EXPECT_TRUE(created.error().message.starts_with("unable to open database file")) << created.error().message;
}

TEST_F(StoreTest, LockHeldElsewhereFailsWithDatabaseIsLocked) {
  increment("/download/x");
  RawConnection other(path_);
  // EXCLUSIVE takes the lock at once, without waiting for a first write. The increment then
  // retries for the 5000 ms of the busy timeout, so this test takes about five seconds.
  other.exec("BEGIN EXCLUSIVE");
  auto done = store::incrementDownloadCount(*database_, "/download/x");  // waits the busy timeout
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "database is locked");
  // Must come before the count is read: with a rollback journal an exclusive lock keeps readers
  // out as well.
  other.exec("ROLLBACK");
  // The failed increment left the row as it was.
  EXPECT_EQ(countOf("/download/x"), 1);
}

TEST_F(StoreTest, TableAndRowsSurviveAReopen) {
  increment("/download/a");
  increment("/download/a");
  increment("/download/b");
  // Drops the fixture's hold on the pool first, so the counts below have to come from the file.
  // Creating the table again, as a restart would, must leave the rows alone.
  database_.reset();
  auto reopened = store::openDatabase(path_);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(store::exec(**reopened, store::createTableSQL));
  database_ = *reopened;
  EXPECT_EQ(countOf("/download/a"), 2);
  EXPECT_EQ(countOf("/download/b"), 1);
}

// The log of the calls in between, in a file; stderr again afterwards.
class CapturedLog {
 public:
  // Truncates the file, so a capture starts empty even if the path was used before.
  explicit CapturedLog(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    shell::setLogDescriptor(fd_);
  }
  // The log goes back to stderr before the descriptor is closed. In the other order a message
  // could reach a closed descriptor, or one whose number had been reused for another file.
  ~CapturedLog() {
    shell::setLogDescriptor(2);
    ::close(fd_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // The messages, without their time stamps.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = testing_support::readFile(path_);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      // The time stamp takes 20 characters, so a line of 50 yields its last 30. For a line of 5,
      // min(20, 5) skips just those 5 and gives an empty string, without reaching into the next
      // line.
      out.push_back(text.substr(at + std::min<std::size_t>(20, end - at), end - at - std::min<std::size_t>(20, end - at)));
      at = end + 1;
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Deleting the file, or renaming another file over it, leaves the pool's
// connections on a file no path names; SQLite then refuses every write.
TEST_F(StoreTest, HealsWhenTheFileIsDeletedOrReplaced) {
  struct Case {
    const char* name;
    // Acts on the file at `path` while the store holds connections to it.
    void (*act)(const TempDir& dir, const std::string& path);
    // The count of /download/a once the store has healed and counted it once more.
    std::int64_t countAfter;
  };
  // The three increments made before the change are lost with the old file. A missing or empty
  // file gets a new table and counts 0 + 1 = 1; the restored copy goes on from its own 40 to 41.
  const Case cases[] = {
      {"deleted", [](const TempDir&, const std::string& path) { fs::remove(path); }, 1},
      {"renamed away", [](const TempDir& dir, const std::string& path) { fs::rename(path, dir / "old.db"); }, 1},
      {"replaced by an empty file",
       [](const TempDir& dir, const std::string& path) {
         testing_support::writeFile(dir / "new.db", "");
         // The new file is built beside the old one and renamed over it, so the path gets a
         // different inode while open connections stay on the old one. Writing in place would
         // change the very file they hold.
         fs::rename(dir / "new.db", path);
       },
       1},
      {"replaced by a restored copy",
       [](const TempDir& dir, const std::string& path) {
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open((dir / "backup.db").c_str(), &raw), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(raw,
                                "CREATE TABLE downloads (path TEXT PRIMARY KEY, count INTEGER NOT NULL DEFAULT 0);"
                                "INSERT INTO downloads VALUES ('/download/a', 40);",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(raw);
         fs::rename(dir / "backup.db", path);
       },
       41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "metadata.db";
    auto opened = store::openDatabase(path);
    ASSERT_TRUE(opened);
    auto database = *opened;
    ASSERT_TRUE(store::exec(*database, store::createTableSQL));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store::incrementDownloadCount(*database, "/download/a"));
    // A statement in flight on the old file while it goes.
    std::optional<store::Database::Lease> held;
    {
      auto lease = database->acquire();
      ASSERT_TRUE(lease);
      held.emplace(std::move(*lease));
      // ... and an idle one beside it.
      ASSERT_TRUE(database->acquire());
    }
    // The lease taken inside the assertion above ended with that statement, so its connection is
    // idle. The first one moved into held and is still out.
    ASSERT_EQ(database->idleCount(), 1u);

    CapturedLog log(dir / "log");
    c.act(dir, path);
    auto done = store::incrementDownloadCount(*database, "/download/a");
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_TRUE(store::incrementDownloadCount(*database, "/download/b"));
    // One line for two increments: the first heals the pool and the second finds it already on the
    // new file.
    EXPECT_EQ(log.lines(), std::vector<std::string>{shell::format(store::Database::kHealedLine, {path})});
    EXPECT_EQ(database->healCount(), 1u);

    // The counts went to the file now at the path, which has the table.
    RawConnection raw(path);
    EXPECT_EQ(raw.query("SELECT count FROM downloads WHERE path = '/download/a'"), std::to_string(c.countAfter));
    EXPECT_EQ(raw.query("SELECT count FROM downloads WHERE path = '/download/b'"), "1");
    EXPECT_EQ(raw.query("PRAGMA integrity_check"), "ok");
    // The connection that was leased on the old file is closed on its return.
    const std::size_t idleBefore = database->idleCount();
    held.reset();
    EXPECT_EQ(database->idleCount(), idleBefore);
  }
}

// An old connection can still read a file that has lost its name, and would answer 2 without any
// SQLite error. Reading 7 shows that a lookup notices the replacement by itself and does not wait
// for a failed write.
TEST_F(StoreTest, ALookupAfterTheFileIsReplacedReadsTheNewFile) {
  increment("/download/a");
  increment("/download/a");
  fs::copy_file(path_, dir_ / "copy.db");
  {
    // The scope closes this connection before the copy is renamed into place.
    RawConnection copy(dir_ / "copy.db");
    copy.exec("UPDATE downloads SET count = 7");
  }
  CapturedLog log(dir_ / "log");
  fs::rename(dir_ / "copy.db", path_);
  EXPECT_EQ(countOf("/download/a"), 7);
  EXPECT_EQ(log.lines().size(), 1u);
  increment("/download/a");
  EXPECT_EQ(countOf("/download/a"), 8);
  EXPECT_EQ(log.lines().size(), 1u);
}

// A file the store may not write is not healed by opening it again; the
// refusal is the increment's error, and each try opens the file anew, so
// that once it may be written again the counts go on.
TEST_F(StoreTest, AReadOnlyFileFailsWithoutHealingAndRecoversOnceWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  increment("/download/a");
  // Connections opened while the file was writable would keep their write access after the mode
  // changes, so they have to go first.
  database_.reset();
  ::chmod(path_.c_str(), 0444);
  auto reopened = store::openDatabase(path_);
  ASSERT_TRUE(reopened);
  database_ = *reopened;
  CapturedLog log(dir_ / "log");
  auto refused = store::incrementDownloadCount(*database_, "/download/a");
  ASSERT_FALSE(refused);
  // SQLite falls back to a read-only open when writing is not permitted, so the open succeeds and
  // the write is refused.
  EXPECT_EQ(refused.error().message, "attempt to write a readonly database");
  EXPECT_EQ(database_->healCount(), 0u);
  // The connection was opened read-only and would stay so. Kept in the pool, it would make the
  // increment after the second chmod fail too.
  EXPECT_EQ(database_->idleCount(), 0u);
  ::chmod(path_.c_str(), 0644);
  increment("/download/a");
  EXPECT_EQ(countOf("/download/a"), 2);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoreTest, ADirectoryThatIsGoneFailsTheCountUntilItIsBack) {
  increment("/download/a");
  // The log lies inside the directory that is moved. Its open descriptor follows the file, and the
  // path is valid again by the time lines() reads it.
  CapturedLog log(dir_ / "log");
  const std::string moved = dir_.path() + "-away";
  fs::rename(dir_.path(), moved);
  auto failed = store::incrementDownloadCount(*database_, "/download/a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unable to open database file: no such file or directory");
  fs::rename(moved, dir_.path());
  // Back with its old file: the table is there, the count goes on from it.
  increment("/download/a");
  EXPECT_EQ(countOf("/download/a"), 2);
  auto lines = log.lines();
  // The failed try and the successful one leave a single line between them.
  EXPECT_EQ(lines, std::vector<std::string>{shell::format(store::Database::kHealedLine, {path_})});
}

// Creating the table succeeds when one of that name exists, even with other columns; its
// definition is neither checked nor migrated.
TEST(ExistingTable, IsNotTouchedWhateverItsColumns) {
  TempDir dir;
  auto opened = store::openDatabase(dir / "metadata.db");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(store::exec(**opened, "CREATE TABLE downloads (path TEXT PRIMARY KEY, count INTEGER, extra TEXT)"));
  ASSERT_TRUE(store::exec(**opened, store::createTableSQL));
  RawConnection raw(dir / "metadata.db");
  EXPECT_EQ(raw.query("SELECT sql FROM sqlite_master WHERE name = 'downloads'"),
            "CREATE TABLE downloads (path TEXT PRIMARY KEY, count INTEGER, extra TEXT)");
}

// The overloads without a database argument use store::db and must report an error when it is
// null. The checks are EXPECT and not ASSERT, so the saved pointer is restored even if one fails.
TEST(NotOpen, TheProcessWideCallsFailWithoutInitDB) {
  auto saved = store::db;
  store::db.reset();
  EXPECT_FALSE(store::lookupDownloadCount("/download/x"));
  EXPECT_FALSE(store::incrementDownloadCount("/download/x"));
  store::db = saved;
}

// initDB ends the process on failure; run it in a child with the log in a file.
struct InitResult {
  // 0 when initDB returned and the store works, 3 when it returned but the follow-up check failed,
  // 1 when initDB itself gave up, and -1 when the child did not exit normally.
  int status = -1;
  std::string log;
};

InitResult runInitDB(const std::string& dbFile, const std::string& logPath) {
  pid_t pid = ::fork();
  // The child has its own copy of the globals, so the log descriptor, dbFile and store::db set
  // here do not reach the other tests. It leaves through _exit, which skips the exit handlers and
  // buffered output inherited from the test runner.
  if (pid == 0) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    shell::setLogDescriptor(fd);
    shell::dbFile = dbFile;
    store::initDB();
    bool ok = store::db && store::incrementDownloadCount("/download/x") && store::db->idleCount() == 1;
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  InitResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string text = testing_support::readFile(logPath);
  // Drop the time stamp ("YYYY/MM/DD HH:MM:SS ").
  r.log = text.size() > 20 ? text.substr(20) : text;
  return r;
}

TEST(InitDB, LogsTheSuccessLineAndKeepsOneIdleConnection) {
  TempDir dir;
  auto r = runInitDB(dir / "metadata.db", dir / "log");
  EXPECT_EQ(r.status, 0);
  // "/" binds tighter than "+", so the path is built before the pieces are joined. Comparing the
  // whole log also shows that nothing else was written.
  EXPECT_EQ(r.log, "데이터베이스 '" + dir / "metadata.db" + "'에 성공적으로 연결되었습니다.\n");
  EXPECT_TRUE(fs::exists(dir / "metadata.db"));
}

// Both causes are reported as a failed table creation, because that is the first statement to open
// the file. The cases can share one log path since each child truncates it.
TEST(InitDB, FailuresAreFatal) {
  TempDir dir;
  testing_support::writeFile(dir / "junk.db", std::string(1024, 'j'));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "missing/metadata.db", "테이블 생성 실패: unable to open database file: no such file or directory\n"},
      {dir / "junk.db", "테이블 생성 실패: file is not a database\n"},
  };
  for (const auto& [dbFile, want] : cases) {
    SCOPED_TRACE(dbFile);
    auto r = runInitDB(dbFile, dir / "log");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.log, want);
  }
}

}  // namespace
