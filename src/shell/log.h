// The process log: one line per message on standard error, time-stamped in the
// host's local time zone.
//
//   shell::logf("데이터베이스 '%s'에 성공적으로 연결되었습니다.", {dbFile});
//   shell::fatalf("DB 연결 실패: %v", {error.message});   // exits with status 1
//
// Every line reads "YYYY/MM/DD HH:MM:SS message\n". A line feed is appended only
// when the message does not already end with one. Each line goes out with a
// single write(2) under a process-wide lock, so lines of concurrent threads
// never interleave. Safe to call from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace shell {

// Replaces each "%s" and "%v" of `format`, in order, by the next argument,
// unchanged. Placeholders without an argument are left as written.
[[nodiscard]] std::string format(std::string_view format,
                                 std::initializer_list<std::string_view> args);

// Writes `message` as one log line.
void logMessage(std::string_view message);

// Writes format(fmt, args) as one log line.
void logf(std::string_view fmt, std::initializer_list<std::string_view> args);

// Writes the operands joined by single spaces as one log line.
void logOperands(std::initializer_list<std::string_view> operands);

// Writes `message` as one log line and ends the process at once with status 1;
// no destructors or exit handlers run.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatalf(std::string_view fmt, std::initializer_list<std::string_view> args);

// Sends later lines to `fd` instead of standard error (tests only).
void setLogDescriptor(int fd);

}  // namespace shell
