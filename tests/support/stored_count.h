// Reading a download count straight from the service's SQLite file, beside
// the running binary.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace testing_support {

// The stored count of `path` in the file at `dbPath`; 0 without a row, -1
// when the file or its table cannot be read.
inline std::int64_t storedCount(const std::string& dbPath, const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count FROM downloads WHERE path = ?", -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      const int rc = sqlite3_step(stmt);
      count = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : (rc == SQLITE_DONE ? 0 : -1);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

}  // namespace testing_support
