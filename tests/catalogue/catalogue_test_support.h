// Helpers shared by the catalogue tests: capturing the process log and running
// a piece of a test without root's right to read every directory.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/log.h"
#include "support/process.h"

namespace catalogue_test {

// Sends the process log to a file for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    shell::setLogDescriptor(fd_);
  }
  ~LogCapture() {
    shell::setLogDescriptor(STDERR_FILENO);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without their time stamps and line feeds.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(testing_support::readFile(path_));
    constexpr std::size_t kStampLength = 20;  // "YYYY/MM/DD HH:MM:SS "
    for (std::string line; std::getline(in, line);) out.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : line);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

constexpr int kCannotDropPrivileges = 77;
constexpr uid_t kNobody = 65534;

// Runs `body` in a child process that, when the tests run as root, has first
// become the unprivileged user "nobody" (root lists every directory, whatever
// its mode). Returns the child's exit status: body's result, or
// kCannotDropPrivileges. `body` must not use test assertions.
inline int runUnprivileged(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(kCannotDropPrivileges);
      }
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace catalogue_test
