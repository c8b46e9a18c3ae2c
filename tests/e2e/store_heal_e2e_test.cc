// The database file deleted or replaced while the binary serves: the counts go
// on in the file now at the path, and one line says the store opened it anew.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/connection.h"
#include "support/process.h"
#include "support/stored_count.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const std::string kImage = "/download/b/a.img.xz";
const std::string kHealed = "데이터베이스 파일 'db'이(가) 지워지거나 바뀌어 다시 열었습니다.";

TEST(StoreHealE2ETest, CountsGoOnWhenTheDatabaseFileIsDeletedOrReplaced) {
  TempDir dir;
  makeDirs(dir / "templates");
  writeFile(dir / "templates/index.html", "index");
  writeFile(dir / "images/b/a.img.xz", std::string(100, 'z'));
  auto server = ServerProcess::startServing(dir.path(), {"-imageDir", "images", "-templateDir", "templates",
                                                         "-dbFile", "db"});
  const std::string db = dir / "db";
  Connection keepAlive(server.port());
  ASSERT_TRUE(keepAlive.connected());
  auto download = [&](int times) {
    for (int i = 0; i < times; ++i) {
      // A fresh connection and a kept one both count.
      ASSERT_EQ((i % 2 ? keepAlive.get(kImage) : request(server.port(), "GET", kImage)).status, 200);
    }
  };
  download(3);
  ASSERT_EQ(storedCount(db, kImage), 3);

  struct Case {
    std::string name;
    std::function<void()> act;
    // The count once three more downloads have gone to the file at the path.
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"deleted", [&] { fs::remove(db); }, 3},
      {"replaced by a restored copy with its own counts",
       [&] {
         fs::copy_file(db, dir / "copy");
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open((dir / "copy").c_str(), &raw), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(raw, "UPDATE downloads SET count = 100", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(raw);
         fs::rename(dir / "copy", db);
       },
       103},
      {"renamed away", [&] { fs::rename(db, dir / "old"); }, 3},
      {"replaced by an empty file",
       [&] {
         writeFile(dir / "empty", "");
         fs::rename(dir / "empty", db);
       },
       3},
  };
  int heals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    download(3);
    ++heals;
    EXPECT_EQ(storedCount(db, kImage), c.want);
    EXPECT_EQ(occurrences(server.log(), kHealed), heals);
  }
  // The page and its scan read the new file too; nothing else went wrong.
  EXPECT_EQ(request(server.port(), "GET", "/").status, 200);
  EXPECT_EQ(occurrences(server.log(), "DB 카운트 업데이트 실패"), 0) << server.log();
  EXPECT_EQ(storedCount(dir / "old", kImage), 103);  // left as it was when it went
}

}  // namespace
