// Helpers for end-to-end tests: a temporary directory, the real binary started
// on a free port, and raw HTTP exchanges with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A fresh directory below $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating the parent directories.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);

// A port that was free a moment ago.
std::uint16_t freePort();

// How many descriptors the process `pid` holds open; -1 when /proc does not say.
int openDescriptors(pid_t pid);

// The service binary, started in `workDir` with `args`; stderr goes to a file.
// A `launcher` (such as {"prlimit", "--nofile=1024", "--"}) runs it in the
// same process, with the binary and `args` after its own arguments.
// The destructor kills it (SIGKILL) and reaps it.
class ServerProcess {
 public:
  ServerProcess(const std::string& workDir, std::vector<std::string> args);
  // The same with another binary (an installed copy, say), run by `launcher`.
  ServerProcess(std::string binary, const std::string& workDir, std::vector<std::string> args,
                std::vector<std::string> launcher = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts with "-port <free port>" prepended to `args` and waits until the port accepts.
  static ServerProcess startServing(const std::string& workDir, std::vector<std::string> args = {});
  static ServerProcess startServing(const std::string& binary, const std::string& workDir,
                                    std::vector<std::string> args, std::vector<std::string> launcher = {});

  // Waits until a TCP connect to port() succeeds; false after `timeout` or if the process ended.
  bool waitUntilListening(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or -1 on timeout (or a signal).
  int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the log holds `text`; false after `timeout`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the process wrote to standard error so far.
  std::string log() const;
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  ServerProcess(ServerProcess&& other) noexcept;

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string logPath_;
  bool exited_ = false;
};

// A parsed HTTP response.
struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;                                           // de-chunked
  std::string raw;                                            // every byte received
  // First value of a header (case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int connectLoopback(std::uint16_t port);
// A loopback connection whose receive window is a few kilobytes, set before
// it connects: it takes a large response only as fast as the test reads it.
// -1 when it cannot be made.
int connectSlowReader(std::uint16_t port);
// Sends every byte of `bytes` on `fd`; false when the connection failed first.
[[nodiscard]] bool sendAll(int fd, std::string_view bytes);

// Sends `request` bytes to 127.0.0.1:port, reads until the server closes the
// connection (or `timeout`), and returns every byte received.
std::string exchangeRaw(std::uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Parses one response from `raw` (status line, fields, body by Content-Length,
// chunked or close). `headRequest` means no body follows.
HttpResponse parseResponse(const std::string& raw, bool headRequest = false);

// One request with "Connection: close": "GET /x HTTP/1.1" plus Host and `extraHeaders`.
HttpResponse request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& extraHeaders = {});

// Runs a shell command; its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult runCommand(const std::string& command);

}  // namespace testing_support
