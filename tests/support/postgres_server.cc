#include "support/postgres_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// The bin directory of the newest PostgreSQL server installed the Debian way.
std::string serverBinDirectory() {
  std::string best;
  int bestVersion = -1;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string bin = entry.path().string() + "/bin";
    if (::access((bin + "/initdb").c_str(), X_OK) != 0 || ::access((bin + "/pg_ctl").c_str(), X_OK) != 0) continue;
    int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion) {
      bestVersion = version;
      best = bin;
    }
  }
  return best;
}

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
  void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

std::string PostgresServer::asServerUser(const std::string& command) const {
  const std::string inDir = "cd '" + dir_ + "' && " + command;
  if (user_.empty()) return "sh -c \"" + inDir + "\"";
  return "runuser -u " + user_ + " -- sh -c \"" + inDir + "\"";
}

std::unique_ptr<PostgresServer> PostgresServer::start(std::string& why) {
  std::unique_ptr<PostgresServer> server(new PostgresServer);
  server->bin_ = serverBinDirectory();
  if (server->bin_.empty()) {
    why = "PostgreSQL's server programs are not installed (scripts/install-deps installs them)";
    return nullptr;
  }
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    // The server refuses to run as root.
    for (const char* name : {"postgres", "nobody"}) {
      if (passwd* entry = ::getpwnam(name)) {
        server->user_ = name;
        uid = entry->pw_uid;
        gid = entry->pw_gid;
        break;
      }
    }
    if (server->user_.empty()) {
      why = "running as root and no unprivileged user to run the server as";
      return nullptr;
    }
  }
  // Below /tmp, which every user may enter, whatever $TMPDIR is.
  char pattern[] = "/tmp/imgserve-pg-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    why = "mkdtemp failed";
    return nullptr;
  }
  server->dir_ = pattern;
  {
    std::ofstream(server->dir_ + "/pwfile") << kAdminPassword << "\n";
  }
  if (::chown(server->dir_.c_str(), uid, gid) != 0 || ::chown((server->dir_ + "/pwfile").c_str(), uid, gid) != 0) {
    why = "cannot hand the server's directory to its user";
    fs::remove_all(server->dir_);
    return nullptr;
  }

  // The guardian: when this process ends, however it ends, the pipe closes and
  // the guardian stops the server and removes its directory.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    why = "pipe failed";
    fs::remove_all(server->dir_);
    return nullptr;
  }
  const std::string guardianScript = "read _; " + server->asServerUser("'" + server->bin_ + "/pg_ctl' -D data -m immediate -w stop") +
                                     " >/dev/null 2>&1; rm -rf '" + server->dir_ + "'";
  pid_t guardian = ::fork();
  if (guardian == 0) {
    ::setsid();
    ::dup2(pipeFds[0], 0);
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    ::execl("/bin/sh", "sh", "-c", guardianScript.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  server->guardianPipe_ = pipeFds[1];
  server->guardian_ = guardian;

  auto initdb = runCommand(server->asServerUser("'" + server->bin_ + "/initdb' -D data -U " + kAdmin +
                                                " --pwfile=pwfile --auth=scram-sha-256 -E UTF8 --locale=C --no-sync" +
                                                " >initdb.log 2>&1"));
  if (initdb.status != 0) {
    why = "initdb failed: " + readFile(server->dir_ + "/initdb.log");
    return nullptr;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = freePort();
    if (server->restart()) return server;
  }
  why = "the server did not start: " + readFile(server->dir_ + "/server.log");
  return nullptr;
}

PostgresServer::~PostgresServer() {
  if (port_ != 0) stop();
  if (guardianPipe_ >= 0) ::close(guardianPipe_);
  if (guardian_ > 0) ::waitpid(guardian_, nullptr, 0);
}

bool PostgresServer::restart() {
  // fsync off: the tests stop the server cleanly; only its crashes would lose data.
  const std::string options = "-p " + std::to_string(port_) + " -k '" + dir_ +
                              "' -c listen_addresses=127.0.0.1 -c fsync=off -c shared_buffers=16MB"
                              " -c max_connections=200";
  auto started = runCommand(asServerUser("'" + bin_ + "/pg_ctl' -D data -l server.log -w -t 60 -o \\\"" + options +
                                         "\\\" start >/dev/null 2>&1"));
  return started.status == 0;
}

bool PostgresServer::stop() {
  auto stopped = runCommand(asServerUser("'" + bin_ + "/pg_ctl' -D data -m fast -w -t 60 stop >/dev/null 2>&1"));
  return stopped.status == 0;
}

std::string PostgresServer::uri(const std::string& database, const std::string& user,
                                const std::string& password) const {
  return "postgresql://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::createDatabase() {
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  query("postgres", "CREATE DATABASE " + name);
  return name;
}

std::string PostgresServer::query(const std::string& database, const std::string& sql) {
  std::unique_ptr<PGconn, Finish> connection(PQconnectdb(uri(database).c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(connection.get());
    return {};
  }
  PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, Clear> result(PQexec(connection.get(), sql.c_str()));
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(connection.get());
    return {};
  }
  if (status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0) return PQgetvalue(result.get(), 0, 0);
  return {};
}

std::vector<std::pair<std::string, std::int64_t>> PostgresServer::rows(const std::string& database,
                                                                       const std::string& sql) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::unique_ptr<PGconn, Finish> connection(PQconnectdb(uri(database).c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(connection.get());
    return out;
  }
  std::unique_ptr<PGresult, Clear> result(PQexec(connection.get(), sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(connection.get());
    return out;
  }
  for (int row = 0; row < PQntuples(result.get()); ++row)
    out.emplace_back(PQgetvalue(result.get(), row, 0), std::atoll(PQgetvalue(result.get(), row, 1)));
  return out;
}

namespace {

std::string& missingReason() {
  static std::string reason;
  return reason;
}

}  // namespace

PostgresServer* sharedPostgres() {
  static std::unique_ptr<PostgresServer> server = PostgresServer::start(missingReason());
  return server.get();
}

std::string postgresMissingReason() { return missingReason(); }

}  // namespace testing_support
