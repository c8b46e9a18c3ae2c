// A PostgreSQL server of the test's own: a fresh cluster made with initdb in a
// temporary directory, run with pg_ctl on a free loopback port, as an
// unprivileged user (the server refuses to run as root), and stopped and
// removed at the end. Never the host's own cluster.
//
//   auto* server = testing_support::sharedPostgres();
//   if (!server) GTEST_SKIP() << testing_support::postgresMissingReason();
//   std::string db = server->createDatabase();
//   store::openStore(server->uri(db));
//
// The superuser "admin" logs in with a password over TCP (scram-sha-256).
// When the test process ends in any way, a guardian process it started stops
// the server and removes the directory, so no server outlives a crashed test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class PostgresServer {
 public:
  static constexpr const char* kAdmin = "admin";
  static constexpr const char* kAdminPassword = "s3cret-Admin-pw";

  // Makes and starts a cluster; null (with `why` set) when PostgreSQL's server
  // programs are not installed or the cluster does not start.
  static std::unique_ptr<PostgresServer> start(std::string& why);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "postgresql://user:password@127.0.0.1:port/database".
  std::string uri(const std::string& database, const std::string& user = kAdmin,
                  const std::string& password = kAdminPassword) const;

  // A new, empty database; its name.
  std::string createDatabase();
  // Runs `sql` (one or more statements) as the superuser; the first column of
  // the last result's first row, or "" without rows. Fails the test on error.
  std::string query(const std::string& database, const std::string& sql);
  // Every row of a two-column query: first column -> second as integer.
  std::vector<std::pair<std::string, std::int64_t>> rows(const std::string& database, const std::string& sql);

  // Stops the server ("fast": sessions are ended) and starts it again on the
  // same port, for outages; true when the step worked.
  bool stop();
  bool restart();

 private:
  PostgresServer() = default;
  std::string asServerUser(const std::string& command) const;

  std::string dir_;
  std::string bin_;
  std::string user_;  // empty when the tests do not run as root
  std::uint16_t port_ = 0;
  int guardianPipe_ = -1;
  pid_t guardian_ = -1;
  int databases_ = 0;
};

// The server of this test process, started on first use; null when
// PostgreSQL's server programs are missing.
PostgresServer* sharedPostgres();
// Why sharedPostgres() gave null.
std::string postgresMissingReason();

}  // namespace testing_support
