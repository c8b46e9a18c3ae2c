// A fresh database file in a temporary directory, opened through the store.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "store/database.h"
#include "store/digests.h"
#include "store/store.h"
#include "support/process.h"

namespace store_testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "metadata.db";
    auto opened = store::openDatabase(path_);
    ASSERT_TRUE(opened) << opened.error().message;
    database_ = *opened;
    auto created = store::exec(*database_, store::createTableSQL);
    ASSERT_TRUE(created) << created.error().message;
  }

  std::int64_t countOf(std::string_view path) {
    auto count = store::lookupDownloadCount(*database_, path);
    EXPECT_TRUE(count) << count.error().message;
    return count.value_or(-1);
  }

  void increment(std::string_view path) {
    auto done = store::incrementDownloadCount(*database_, path);
    EXPECT_TRUE(done) << done.error().message;
  }

  testing_support::TempDir dir_;
  std::string path_;
  std::shared_ptr<store::Database> database_;
};

// A connection of the test's own, outside the store, closed on destruction.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &connection_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~RawConnection() { sqlite3_close_v2(connection_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The first column of the first row of `sql` as text ("" without a row).
  std::string query(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(connection_);
    std::string result;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      if (text) result.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    return result;
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
  }

 private:
  sqlite3* connection_ = nullptr;
};

// Every field of a digest row read back equals the one saved.
inline void expectSameDigestRow(const store::DigestRow& row, const store::DigestRow& want) {
  EXPECT_EQ(row.path, want.path);
  EXPECT_EQ(row.size, want.size);
  EXPECT_EQ(row.modTime, want.modTime);
  EXPECT_EQ(row.sha256, want.sha256);
  EXPECT_EQ(row.pieces, want.pieces);
  EXPECT_EQ(row.extractSize, want.extractSize);
  EXPECT_EQ(row.extractSha256, want.extractSha256);
}

}  // namespace store_testing
