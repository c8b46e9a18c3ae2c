// One table of store behaviours, run against each back-end: an SQLite file in
// a temporary directory, and a fresh database on the test's own PostgreSQL
// server (skipped when PostgreSQL is not installed).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/backend.h"
#include "store/store.h"
#include "store_fixture.h"
#include "support/postgres_server.h"
#include "support/process.h"

namespace store_testing {

enum class Kind { sqlite, postgres };

inline std::string kindName(const testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::sqlite ? "SQLite" : "PostgreSQL";
}

class BackendTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::postgres) {
      server_ = testing_support::sharedPostgres();
      if (server_ == nullptr) GTEST_SKIP() << testing_support::postgresMissingReason();
      database_ = server_->createDatabase();
      source_ = server_->uri(database_);
    } else {
      source_ = dir_ / "metadata.db";
    }
    reopen();
  }

  // A new store on the same data source, its table created (or found).
  void reopen() {
    store_.reset();
    auto opened = store::openStore(source_);
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    auto created = store_->createTable();
    ASSERT_TRUE(created) << created.error().message;
  }

  std::int64_t countOf(std::string_view path) {
    auto count = store_->lookup(path);
    EXPECT_TRUE(count) << count.error().message;
    return count.value_or(-1);
  }

  void increment(std::string_view path) {
    auto done = store_->increment(path);
    EXPECT_TRUE(done) << done.error().message;
  }

  // The first column of the first row of `sql`, through a connection of the
  // test's own ("" without a row).
  std::string rawQuery(const std::string& sql) {
    if (GetParam() == Kind::postgres) return server_->query(database_, sql);
    RawConnection raw(source_);
    return raw.query(sql);
  }

  bool isPostgres() const { return GetParam() == Kind::postgres; }

  testing_support::TempDir dir_;
  testing_support::PostgresServer* server_ = nullptr;
  std::string database_;
  std::string source_;
  std::shared_ptr<store::Backend> store_;
};

}  // namespace store_testing
