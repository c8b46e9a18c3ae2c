#include "support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/imgserve-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again: tests take permissions away.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  fs::remove_all(path_, ec);
}

void makeDirs(const std::string& path) { fs::create_directories(path); }

void writeFile(const std::string& path, const std::string& content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

ServerProcess::ServerProcess(const std::string& workDir, std::vector<std::string> args)
    : ServerProcess(IMGSERVE_BINARY, workDir, std::move(args)) {}

ServerProcess::ServerProcess(std::string binary, const std::string& workDir, std::vector<std::string> args,
                             std::vector<std::string> launcher) {
  static int counter = 0;
  logPath_ = workDir + "/.server-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".log";
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-port" || args[i] == "--port") port_ = static_cast<std::uint16_t>(std::atoi(args[i + 1].c_str()));
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(logFd, 2);
    int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    std::vector<char*> argv;
    for (auto& a : launcher) argv.push_back(a.data());
    argv.push_back(binary.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (launcher.empty()) {
      ::execv(binary.c_str(), argv.data());
    } else {
      ::execvp(argv[0], argv.data());
    }
    ::_exit(127);
  }
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(other.pid_), port_(other.port_), logPath_(std::move(other.logPath_)), exited_(other.exited_) {
  other.pid_ = -1;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

ServerProcess ServerProcess::startServing(const std::string& workDir, std::vector<std::string> args) {
  return startServing(IMGSERVE_BINARY, workDir, std::move(args));
}

ServerProcess ServerProcess::startServing(const std::string& binary, const std::string& workDir,
                                          std::vector<std::string> args, std::vector<std::string> launcher) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = freePort();
    std::vector<std::string> all = {"-port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    ServerProcess process(binary, workDir, all, launcher);
    if (process.waitUntilListening()) return process;
    if (process.log().find("address already in use") == std::string::npos) return process;
  }
  throw std::runtime_error("could not start the service on a free port");
}

bool ServerProcess::waitUntilListening(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    if (exited_) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool ServerProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return log().find(text) != std::string::npos;
}

std::string ServerProcess::log() const { return readFile(logPath_); }

namespace {

// Connects the stream socket `fd` to 127.0.0.1:port; the socket, or -1 (and
// `fd` closed) when it cannot.
int connectToLoopback(int fd, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int connectLoopback(std::uint16_t port) { return connectToLoopback(::socket(AF_INET, SOCK_STREAM, 0), port); }

int connectSlowReader(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return connectToLoopback(fd, port);
}

bool sendAll(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string exchangeRaw(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  (void)sendAll(fd, request);  // a server that closes early still answered: read what it sent
  std::string out;
  char buffer[65536];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

static std::string lowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (lowerAscii(n) == lowerAscii(name)) return v;
  return {};
}

bool HttpResponse::hasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (lowerAscii(n) == lowerAscii(name)) return true;
  return false;
}

HttpResponse parseResponse(const std::string& raw, bool headRequest) {
  HttpResponse r;
  r.raw = raw;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  std::size_t lineEnd = head.find("\r\n");
  r.statusLine = head.substr(0, lineEnd);
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (headRequest || r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200)) return r;
  if (lowerAscii(r.header("Transfer-Encoding")) == "chunked") {
    std::size_t p = 0;
    while (p < rest.size()) {
      std::size_t e = rest.find("\r\n", p);
      if (e == std::string::npos) break;
      std::size_t size = std::strtoul(rest.substr(p, e - p).c_str(), nullptr, 16);
      if (size == 0) break;
      r.body += rest.substr(e + 2, size);
      p = e + 2 + size + 2;
    }
  } else if (r.hasHeader("Content-Length")) {
    r.body = rest.substr(0, std::strtoull(r.header("Content-Length").c_str(), nullptr, 10));
  } else {
    r.body = rest;
  }
  return r;
}

HttpResponse request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& extraHeaders) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  req += "\r\n";
  return parseResponse(exchangeRaw(port, req), method == "HEAD");
}

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace testing_support
