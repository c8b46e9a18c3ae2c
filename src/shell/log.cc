/*
 * Builds each log line in full in memory and then hands it to writeAll under one mutex. The
 * formatting entry points all end in logMessage, which adds the time stamp and the line feed. The
 * target descriptor is atomic, so it can be switched without taking the mutex.
 */
#include "shell/log.h"
#include "shell/write_all.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace shell {
namespace {

std::mutex logMutex;
std::atomic<int> logFd{STDERR_FILENO};

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, n);
}


}  // namespace

std::string format(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(fmt.size() + 64);
  auto next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    // Only fmt is scanned, so a "%s" inside an argument comes out literally. With one argument
    // "a", "%s: %v" becomes "a: %v".
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'v') &&
        next != args.end()) {
      out.append(*next++);
      ++i;
    } else {
      out.push_back(fmt[i]);
    }
  }
  return out;
}

void logMessage(std::string_view message) {
  std::string line = timestamp();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // The line is complete before the lock is taken, so threads wait for each other only during the
  // write.
  std::lock_guard lock(logMutex);
  // One write per line, so concurrent lines never interleave.
  writeAll(logFd.load(), line);
}

void logf(std::string_view fmt, std::initializer_list<std::string_view> args) {
  logMessage(format(fmt, args));
}

void logOperands(std::initializer_list<std::string_view> operands) {
  std::string message;
  for (auto it = operands.begin(); it != operands.end(); ++it) {
    if (it != operands.begin()) message.push_back(' ');
    message.append(*it);
  }
  // logMessage sees this line feed and adds no second one.
  message.push_back('\n');
  logMessage(message);
}

void fatal(std::string_view message) {
  logMessage(message);
  ::_exit(1);
}

void fatalf(std::string_view fmt, std::initializer_list<std::string_view> args) { fatal(format(fmt, args)); }

void setLogDescriptor(int fd) { logFd.store(fd); }

}  // namespace shell
