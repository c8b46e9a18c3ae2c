#include "store/postgres.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "shell/log.h"
#include "store/postgres_uri.h"
#include "store/server_text.h"

namespace store {

const std::string_view postgresCreateTableSQL =
    "\n"
    "\tCREATE TABLE IF NOT EXISTS downloads (\n"
    "\t\tpath TEXT PRIMARY KEY,\n"
    "\t\tcount BIGINT NOT NULL DEFAULT 0\n"
    "\t);";

// `downloads.count`: in DO UPDATE a bare `count` could also be EXCLUDED's.
const std::string_view postgresUpsertSQL =
    "\n"
    "\t\tINSERT INTO downloads (path, count) VALUES ($1, 1)\n"
    "\t\tON CONFLICT (path) DO UPDATE SET count = downloads.count + 1;";

const std::string_view postgresLookupSQL = "SELECT count FROM downloads WHERE path = $1";

namespace {

// Taken around the table's creation: CREATE TABLE IF NOT EXISTS run by two
// sessions at once can fail on the catalogue's own unique index.
constexpr std::string_view kCreateLockSQL = "SELECT pg_advisory_xact_lock(7596553784883558245)";
constexpr std::string_view kTableMissingSQL = "SELECT to_regclass($1) IS NULL";
// The scan reads every count at once only where a lookup of a text finds
// exactly the row of the same bytes: the column's collation is deterministic.
constexpr std::string_view kPathCollationIsDeterministicSQL =
    "SELECT coalesce(c.collisdeterministic, true) FROM pg_attribute a"
    " LEFT JOIN pg_collation c ON c.oid = a.attcollation"
    " WHERE a.attrelid = 'downloads'::regclass AND a.attname = 'path'";
constexpr std::string_view kAllCountsSQL = "SELECT path, count FROM downloads ORDER BY path COLLATE \"C\"";
// Connection settings that a URI may override (it is read after them).
// A server that vanishes without a word (a cut cable, a host that froze) is
// noticed within seconds, not after the system's two-hour keep-alive: the
// keep-alive probes start after 10 s of silence, and data left unacknowledged
// for 10 s ends the connection.
constexpr const char* kDefaultKeywords[] = {"connect_timeout",     "application_name", "keepalives_idle",
                                            "keepalives_interval", "keepalives_count", "tcp_user_timeout"};
constexpr const char* kDefaultValues[] = {"5", "imgserve", "10", "5", "3", "10000"};

struct ClearResult {
  void operator()(PGresult* result) const { pq().PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// libpq's text for the connection: its lines joined into one, for one log line.
std::string connectionMessage(const PGconn* connection) {
  if (connection == nullptr) return "out of memory";
  std::string_view text = pq().PQerrorMessage(connection);
  std::string out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out.empty() ? "the connection to the database server failed" : out;
}

// The server's own primary message when it sent one, else libpq's.
Error resultError(const PGresult* result, const PGconn* connection) {
  if (result != nullptr) {
    if (const char* primary = pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY); primary && *primary)
      return Error{primary};
  }
  return Error{connectionMessage(connection)};
}

bool succeeded(const PGresult* result) {
  if (result == nullptr) return false;
  ExecStatusType status = pq().PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Runs one statement; its result when it succeeded.
std::expected<Result, Error> run(PGconn* connection, std::string_view sql, const char* parameter = nullptr) {
  const std::string text(sql);
  const char* values[] = {parameter};
  Result result(pq().PQexecParams(connection, text.c_str(), parameter ? 1 : 0, nullptr, parameter ? values : nullptr,
                             nullptr, nullptr, 0));
  if (!succeeded(result.get())) return std::unexpected(resultError(result.get(), connection));
  return result;
}

// True when the server has closed `connection` while it sat idle: it then
// sent its goodbye and the end of the stream, which are waiting to be read.
// libpq takes in one read at a time, so the end of the stream may need a
// second look after the goodbye.
bool closedByServer(PGconn* connection) {
  for (int look = 0; look < 3; ++look) {
    pollfd watch{pq().PQsocket(connection), POLLIN, 0};
    if (watch.fd < 0) return true;
    if (::poll(&watch, 1, 0) <= 0) return false;
    if (pq().PQconsumeInput(connection) == 0 || pq().PQstatus(connection) != CONNECTION_OK) return true;
  }
  return false;
}

// True for the server's message that it is ending this session.
bool isSessionEnd(const PGresult* result) {
  const char* severity = pq().PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity != nullptr && std::string_view(severity) == "FATAL";
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, cap.count()));
}

// Why a pipelined commit failed, and whether none of it reached the server's
// tables: the server ended the session before it began the transaction (it
// writes its answers in order, so a goodbye before BEGIN's answer means BEGIN
// never ran). Only then may the same increments go again on another connection.
struct PipelineFailure {
  Error error;
  bool nothingRan = false;
};

// Reads every result of one pipelined statement (they end with a null); the
// first error among them goes to `error`. False when the connection broke.
bool readStatement(PGconn* connection, std::optional<PipelineFailure>& failure, bool first) {
  PGresult* raw = pq().PQgetResult(connection);
  if (raw == nullptr) {
    if (!failure) failure = PipelineFailure{Error{connectionMessage(connection)}};
    return false;
  }
  do {
    Result result(raw);
    if (pq().PQresultStatus(raw) == PGRES_FATAL_ERROR && !failure)
      failure = PipelineFailure{resultError(raw, connection), first && isSessionEnd(raw)};
  } while ((raw = pq().PQgetResult(connection)) != nullptr);
  return pq().PQstatus(connection) == CONNECTION_OK;
}

// BEGIN, the remaining lock wait, one upsert per entry of `batch`, COMMIT, and
// a sync, sent as one pipeline and read back. The upserts' parameters are the
// paths, never part of the statement text.
std::expected<void, PipelineFailure> commitPipeline(PGconn* connection, std::span<Increment* const> batch,
                                                    int timeoutMilliseconds) {
  if (pq().PQenterPipelineMode(connection) == 0)
    return std::unexpected(PipelineFailure{Error{connectionMessage(connection)}, true});
  const std::string setTimeout = "SET LOCAL statement_timeout = " + std::to_string(timeoutMilliseconds);
  const std::string upsert(postgresUpsertSQL);
  auto send = [&](const char* sql, const char* parameter) {
    const char* values[] = {parameter};
    return pq().PQsendQueryParams(connection, sql, parameter ? 1 : 0, nullptr, parameter ? values : nullptr, nullptr,
                             nullptr, 0) == 1;
  };
  std::vector<std::string> paths;
  paths.reserve(batch.size());
  for (const Increment* increment : batch) paths.emplace_back(increment->path);
  bool sent = send("BEGIN", nullptr) && send(setTimeout.c_str(), nullptr);
  for (std::size_t i = 0; sent && i < paths.size(); ++i) sent = send(upsert.c_str(), paths[i].c_str());
  sent = sent && send("COMMIT", nullptr) && pq().PQpipelineSync(connection) == 1;
  if (!sent) return std::unexpected(PipelineFailure{Error{connectionMessage(connection)}});

  std::optional<PipelineFailure> failure;
  const std::size_t statements = batch.size() + 3;
  bool connected = true;
  for (std::size_t i = 0; connected && i < statements; ++i) connected = readStatement(connection, failure, i == 0);
  if (connected) {
    Result sync(pq().PQgetResult(connection));
    if (!sync || pq().PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      if (!failure) failure = PipelineFailure{Error{connectionMessage(connection)}};
    } else if (pq().PQexitPipelineMode(connection) == 0 && !failure) {
      failure = PipelineFailure{Error{connectionMessage(connection)}};
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace

PostgresStore::PostgresStore(std::string uri, std::chrono::milliseconds lockTimeout, std::size_t maxBatch)
    : uri_(std::move(uri)),
      lockTimeout_(lockTimeout),
      queue_(maxBatch, [this](std::span<Increment* const> batch) { commit(batch); }),
      reconnector_([this](std::stop_token stop) { reconnectLoop(stop); }) {}

PostgresStore::~PostgresStore() = default;

std::expected<PostgresStore::PgConnection, Error> PostgresStore::connect() const {
  std::vector<const char*> keywords(std::begin(kDefaultKeywords), std::end(kDefaultKeywords));
  std::vector<const char*> values(std::begin(kDefaultValues), std::end(kDefaultValues));
  // The URI, then what it may not change: the paths are UTF-8.
  keywords.push_back("dbname");
  values.push_back(uri_.c_str());
  keywords.push_back("client_encoding");
  values.push_back("UTF8");
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PgConnection connection(pq().PQconnectdbParams(keywords.data(), values.data(), 1));
  if (!connection || pq().PQstatus(connection.get()) != CONNECTION_OK)
    return std::unexpected(Error{connectionMessage(connection.get())});
  // libpq would print the server's notices on standard error, outside the log.
  pq().PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
  const std::string setTimeout = "SET statement_timeout = " + std::to_string(lockTimeout_.count());
  if (auto set = run(connection.get(), setTimeout); !set) return std::unexpected(set.error());
  return connection;
}

std::expected<PostgresStore::PgConnection, Error> PostgresStore::take() {
  for (;;) {
    PgConnection connection;
    {
      std::lock_guard lock(mutex_);
      if (down_.load()) return std::unexpected(Error{.message = outageMessage_, .alreadyLogged = true});
      if (idle_.empty()) break;
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!closedByServer(connection.get())) return connection;
    // Closed outside the lock; the next idle one, or a new one.
  }
  auto connection = connect();
  if (!connection && serving_.load()) return std::unexpected(lost(connection.error()));
  return connection;
}

void PostgresStore::giveBack(PgConnection connection) {
  std::unique_lock lock(mutex_);
  if (idle_.size() < kMaxIdleConnections && !down_.load()) {
    idle_.push_back(std::move(connection));
    return;
  }
  lock.unlock();
  // `connection` closes here, outside the lock.
}

Error PostgresStore::afterFailure(PgConnection connection, Error error) {
  if (pq().PQstatus(connection.get()) == CONNECTION_OK) {
    if (pq().PQtransactionStatus(connection.get()) != PQTRANS_IDLE) {
      if (pq().PQpipelineStatus(connection.get()) != PQ_PIPELINE_OFF) pq().PQexitPipelineMode(connection.get());
      Result rollback(pq().PQexec(connection.get(), "ROLLBACK"));
      if (!succeeded(rollback.get()) || pq().PQtransactionStatus(connection.get()) != PQTRANS_IDLE) return error;
    }
    if (pq().PQpipelineStatus(connection.get()) == PQ_PIPELINE_OFF) giveBack(std::move(connection));
    return error;
  }
  connection.reset();
  if (!serving_.load()) return error;
  // One connection broke: is the server there at all?
  auto fresh = connect();
  if (!fresh) return lost(fresh.error());
  giveBack(std::move(*fresh));
  return error;
}

Error PostgresStore::lost(Error error) {
  std::vector<PgConnection> closing;
  std::string message;
  {
    std::lock_guard lock(mutex_);
    if (!down_.load()) {
      down_ = true;
      outageMessage_ = error.message;
      uncounted_ = 0;
      // They lead to the same server; the reconnection opens fresh ones.
      closing.swap(idle_);
      shell::logf(kServerLostLine, {outageMessage_});
    }
    message = outageMessage_;
  }
  wakeReconnect_.notify_all();
  return Error{.message = std::move(message), .alreadyLogged = true};
}

void PostgresStore::reconnectLoop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wakeReconnect_.wait(lock, stop, [this] { return down_.load(); })) return;
    lock.unlock();
    auto connection = connect();
    lock.lock();
    if (connection) {
      idle_.push_back(std::move(*connection));
      down_ = false;
      shell::logf(kServerBackLine, {std::to_string(uncounted_)});
      uncounted_ = 0;
      continue;
    }
    wakeReconnect_.wait_for(lock, stop, kReconnectInterval, [] { return false; });
  }
}

Error PostgresStore::serverError(const PGresult* result, const PGconn* connection) {
  return resultError(result, connection);
}

std::expected<void, Error> PostgresStore::createIfMissing(PGconn* connection, std::string_view table,
                                                          std::string_view createSQL) {
  const std::string name(table);
  for (std::string_view sql : {std::string_view("BEGIN"), kCreateLockSQL})
    if (auto done = run(connection, sql); !done) return std::unexpected(done.error());
  auto missing = run(connection, kTableMissingSQL, name.c_str());
  if (!missing) return std::unexpected(missing.error());
  // Checked first: CREATE ... IF NOT EXISTS needs the right to create even
  // when the table is there, and an operator may have made it for us.
  if (std::string_view(pq().PQgetvalue(missing->get(), 0, 0)) == "t") {
    if (auto created = run(connection, createSQL); !created) return std::unexpected(created.error());
  }
  if (auto committed = run(connection, "COMMIT"); !committed) return std::unexpected(committed.error());
  return {};
}

std::expected<void, Error> PostgresStore::createTable() {
  auto created = withConnection([](PGconn* c) -> std::expected<void, Error> {
    auto encoding = run(c, "SHOW server_encoding");
    if (!encoding) return std::unexpected(encoding.error());
    std::string_view name = pq().PQgetvalue(encoding->get(), 0, 0);
    if (name != "UTF8" && name != "SQL_ASCII")
      return std::unexpected(Error{"the database's encoding is " + std::string(name) + "; the counts need UTF8"});
    if (auto made = createIfMissing(c, "downloads", postgresCreateTableSQL); !made) return made;
    // The rights every later call needs, with the server's word if one is missing.
    if (auto begun = run(c, "BEGIN"); !begun) return std::unexpected(begun.error());
    if (auto read = run(c, postgresLookupSQL, ""); !read) return std::unexpected(read.error());
    if (auto written = run(c, postgresUpsertSQL, ""); !written) return std::unexpected(written.error());
    if (auto undone = run(c, "ROLLBACK"); !undone) return std::unexpected(undone.error());
    return {};
  });
  if (created) serving_ = true;
  return created;
}

std::expected<std::int64_t, Error> PostgresStore::lookup(std::string_view path) {
  // No row can hold a text the server would refuse.
  if (!checkServerText(path)) return 0;
  const std::string parameter(path);
  std::expected<Result, Error> result;
  std::expected<PgConnection, Error> taken;
  // A read changes nothing, so a connection that broke under it gets one
  // second try on another.
  for (int attempt = 0; attempt < 2; ++attempt) {
    taken = take();
    if (!taken) return std::unexpected(taken.error());
    result = run(taken->get(), postgresLookupSQL, parameter.c_str());
    if (result) break;
    const bool broke = pq().PQstatus(taken->get()) != CONNECTION_OK;
    Error error = afterFailure(std::move(*taken), result.error());
    if (!broke || attempt == 1 || error.alreadyLogged) return std::unexpected(std::move(error));
  }
  std::int64_t count = 0;
  if (pq().PQntuples(result->get()) > 0 && !pq().PQgetisnull(result->get(), 0, 0)) {
    std::string_view text = pq().PQgetvalue(result->get(), 0, 0);
    std::from_chars(text.data(), text.data() + text.size(), count);
  }
  giveBack(std::move(*taken));
  return count;
}

std::expected<CountTable, Error> PostgresStore::allCounts() {
  CountTable table;
  auto read = withConnection([&](PGconn* c) -> std::expected<void, Error> {
    auto deterministic = run(c, kPathCollationIsDeterministicSQL);
    if (!deterministic) return std::unexpected(deterministic.error());
    if (pq().PQntuples(deterministic->get()) != 1 || std::string_view(pq().PQgetvalue(deterministic->get(), 0, 0)) != "t")
      return std::unexpected(Error{"the path column does not compare byte for byte"});
    auto rows = run(c, kAllCountsSQL);
    if (!rows) return std::unexpected(rows.error());
    const PGresult* r = rows->get();
    for (int row = 0; row < pq().PQntuples(r); ++row) {
      std::string_view path(pq().PQgetvalue(r, row, 0), static_cast<std::size_t>(pq().PQgetlength(r, row, 0)));
      std::int64_t count = 0;
      if (!pq().PQgetisnull(r, row, 1)) {
        std::string_view text = pq().PQgetvalue(r, row, 1);
        std::from_chars(text.data(), text.data() + text.size(), count);
      }
      if (!table.append(path, count)) return std::unexpected(Error{"the rows of downloads do not come in byte order"});
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return table;
}

std::expected<void, Error> PostgresStore::increment(std::string_view path) {
  return queue_.increment(path, std::chrono::steady_clock::now() + lockTimeout_);
}

void PostgresStore::fail(std::span<Increment* const> batch, Error error) {
  if (error.alreadyLogged) {
    std::lock_guard lock(mutex_);
    if (down_.load()) {
      uncounted_ += static_cast<std::int64_t>(batch.size());
    } else {
      error.alreadyLogged = false;
    }
  }
  for (Increment* increment : batch) increment->result = std::unexpected(error);
}

void PostgresStore::commit(std::span<Increment* const> batch) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Increment*> live;
  live.reserve(batch.size());
  for (Increment* increment : batch) {
    if (increment->deadline <= now) {
      // Whoever waited its whole lock wait in the queue is not tried.
      increment->result = std::unexpected(Error{"canceling statement due to lock timeout"});
    } else if (auto valid = checkServerText(increment->path); !valid) {
      // Refused here, alone: the server would fail the whole transaction.
      increment->result = std::unexpected(valid.error());
    } else {
      live.push_back(increment);
    }
  }
  if (live.empty()) return;
  // Row locks in one order for every instance: no two commits wait for each other.
  std::ranges::stable_sort(live, {}, &Increment::path);
  auto earliest = std::ranges::min(live, {}, &Increment::deadline)->deadline;
  // A second try only when the first connection's session had ended before
  // any of the batch ran (a session the server closed just as we took it).
  for (int attempt = 0;; ++attempt) {
    auto connection = take();
    if (!connection) return fail(live, connection.error());
    auto committed = commitPipeline(connection->get(), live, millisecondsLeft(earliest, lockTimeout_));
    if (committed) return giveBack(std::move(*connection));
    const bool again = attempt == 0 && committed.error().nothingRan;
    Error error = afterFailure(std::move(*connection), std::move(committed.error().error));
    if (!again || error.alreadyLogged) return fail(live, std::move(error));
  }
}

std::size_t PostgresStore::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::expected<std::shared_ptr<PostgresStore>, Error> openPostgres(std::string_view uri) {
  if (auto loaded = loadLibPq(); !loaded) return std::unexpected(Error{loaded.error()});
  if (pq().PQisthreadsafe() == 0) return std::unexpected(Error{"the libpq library is not built thread-safe"});
  if (uri.find('\0') != std::string_view::npos) return std::unexpected(Error{"the data source holds a NUL byte"});
  const std::string text(uri);
  char* complaint = nullptr;
  PQconninfoOption* options = pq().PQconninfoParse(text.c_str(), &complaint);
  if (options == nullptr) {
    std::string message = complaint ? complaint : "out of memory";
    pq().PQfreemem(complaint);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    // libpq may quote the URI, or a piece of it, in its complaint.
    for (const std::string& password : passwordsIn(uri)) {
      for (std::size_t at = message.find(password); at != std::string::npos; at = message.find(password, at + 3))
        message.replace(at, password.size(), "***");
    }
    return std::unexpected(Error{std::move(message)});
  }
  pq().PQconninfoFree(options);
  return std::make_shared<PostgresStore>(text);
}

}  // namespace store
