/*
 * Drives a headless browser through a chromedriver child process with hand-written HTTP requests.
 * Browser::start() finds both programs, forks the driver and asks it for a session; the later
 * commands carry that session's id in their paths. They go through Browser::call(), which opens a
 * new loopback connection for each request, and valueOf() picks the result out of the answer by
 * searching its text instead of parsing the whole JSON. The destructor ends the session before it
 * stops the driver.
 */
#include "support/webdriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testing_support {
namespace {

// The name goes into the shell command unquoted, so it must be a plain word, as the fixed names in
// start() are.
bool onPath(const std::string& name) {
  return runCommand("command -v " + name + " >/dev/null 2>&1").status == 0;
}

// Appends one code point as one to four bytes. For example 0xE9 is below 0x800 and becomes 0xC0 |
// 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The JSON value after `"value":` in a WebDriver answer: a string decoded, any
// other value as its text.
std::string valueOf(const std::string& answer) {
  std::size_t at = answer.find("\"value\":");
  if (at == std::string::npos) return "error: no value in " + answer.substr(0, 300);
  at += 8;
  while (at < answer.size() && answer[at] == ' ') ++at;
  // A value that is not a string is not parsed: the rest of the answer is taken and closing
  // braces, newlines and spaces come off its end. {"value":null} leaves null, the text that
  // navigate() looks for.
  if (at >= answer.size() || answer[at] != '"') {
    std::string rest = answer.substr(at);
    while (!rest.empty() && (rest.back() == '}' || rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
    // A WebDriver error arrives as an object inside the value, so it takes this branch and gets
    // the prefix that tells it from a result.
    if (rest.find("\"error\":") != std::string::npos) return "error: " + rest.substr(0, 2000);
    return rest;
  }
  std::string out;
  for (std::size_t i = at + 1; i < answer.size(); ++i) {
    char c = answer[i];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = answer[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        std::uint32_t c1 = std::stoul(answer.substr(i + 1, 4), nullptr, 16);
        i += 4;
        if (c1 >= 0xD800 && c1 < 0xDC00 && answer.compare(i + 1, 2, "\\u") == 0) {
          std::uint32_t c2 = std::stoul(answer.substr(i + 3, 4), nullptr, 16);
          c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
          i += 6;
        }
        appendUtf8(out, c1);
        break;
      }
      // The quote, the backslash and the slash stand for themselves after a backslash.
      default: out += e;
    }
  }
  return out;
}

// One request to the driver; the answer's body. The driver keeps connections
// open whatever the request says, so the body ends by its Content-Length.
std::string exchange(std::uint16_t port, const std::string& request, std::chrono::seconds timeout) {
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  (void)sendAll(fd, request);
  std::string in;
  // Stays at npos until the header has arrived, so without a Content-Length the loop reads until
  // the driver closes or the time is up.
  std::size_t want = std::string::npos;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (in.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Waits only for the time that is left, so the timeout bounds the whole exchange and not each
    // read.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = in.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      std::smatch length;
      const std::string head = in.substr(0, end);
      if (std::regex_search(head, length, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) {
        // The blank line adds four bytes: a head of 100 bytes with Content-Length 20 makes the
        // full answer 124 bytes.
        want = end + 4 + std::stoul(length[1]);
      }
    }
  }
  ::close(fd);
  const std::size_t end = in.find("\r\n\r\n");
  // Without a complete header the result is empty, which start() takes as a driver that does not
  // answer yet.
  return end == std::string::npos ? std::string() : in.substr(end + 4);
}

// Collects six bits per character and emits a byte whenever eight are there. Characters outside
// the alphabet, such as padding and newlines, are skipped: "TWE=" gives "Ma", and the two bits
// left over are dropped.
std::string base64Decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    std::size_t v = alphabet.find(c);
    if (v == std::string::npos) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // As unsigned char, the bytes of UTF-8 sequences compare above 0x20 and pass through unchanged;
  // as a signed char they would be negative and be escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::unique_ptr<Browser> Browser::start(const std::string& profileDir, std::string& why) {
  std::string chromium;
  for (const char* candidate : {"chromium", "chromium-browser", "google-chrome"}) {
    if (onPath(candidate)) {
      chromium = runCommand(std::string("command -v ") + candidate).output;
      while (!chromium.empty() && chromium.back() == '\n') chromium.pop_back();
      break;
    }
  }
  if (chromium.empty()) return why = "no chromium on PATH", nullptr;
  if (!onPath("chromedriver")) return why = "no chromedriver on PATH", nullptr;
  // Debian's /usr/bin/chromium is a wrapper script; the driver needs the browser binary.
  for (const char* real : {"/usr/lib/chromium/chromium"}) {
    if (::access(real, X_OK) == 0) chromium = real;
  }

  std::unique_ptr<Browser> browser(new Browser());
  // freePort() only tells what was free a moment ago, and another process may take the port before
  // the driver binds it. Each attempt therefore picks a port again, starts a new driver and uses a
  // profile directory of its own.
  for (int attempt = 0; attempt < 5 && browser->session_.empty(); ++attempt) {
    browser->port_ = freePort();
    browser->driver_ = ::fork();
    if (browser->driver_ == 0) {
      // In the child, the standard streams go to /dev/null to keep the driver's output out of the
      // test's. execlp returns only on failure, and _exit then ends the child without running the
      // test program's exit handlers.
      int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      std::string port = "--port=" + std::to_string(browser->port_);
      ::execlp("chromedriver", "chromedriver", port.c_str(), "--allowed-ips=127.0.0.1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string args = jsonString("--headless=new") + "," + jsonString("--disable-gpu") + "," +
                       jsonString("--no-first-run") + "," + jsonString("--disable-background-networking") + "," +
                       jsonString("--disable-component-update") + "," + jsonString("--disable-sync") + "," +
                       jsonString("--hide-scrollbars") + "," + jsonString("--disable-dev-shm-usage") + "," +
                       jsonString("--window-size=1280,1600") + "," +
                       jsonString("--user-data-dir=" + profileDir + "-" + std::to_string(attempt));
    // Chromium does not start as root with its sandbox on.
    if (::geteuid() == 0) args += "," + jsonString("--no-sandbox");
    const std::string capabilities = "{\"capabilities\":{\"alwaysMatch\":{\"goog:chromeOptions\":{\"binary\":" +
                                     jsonString(chromium) + ",\"args\":[" + args + "]}}}}";
    // The driver needs time to open its port, so empty answers are retried every 100 ms, for about
    // ten seconds when connections fail at once. An error answer ends this attempt early.
    for (int i = 0; i < 100 && browser->session_.empty(); ++i) {
      std::string answer = browser->call("POST", "/session", capabilities);
      std::smatch id;
      if (std::regex_search(answer, id, std::regex("\"sessionId\":\"([^\"]+)\""))) {
        browser->session_ = id[1];
      } else if (answer.find("\"error\"") != std::string::npos) {
        why = "chromedriver refused the session: " + answer.substr(0, 500);
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // The driver is killed and reaped before the next attempt, and the -1 keeps the destructor
    // from signalling a pid that is no longer ours.
    if (browser->session_.empty()) {
      ::kill(browser->driver_, SIGKILL);
      ::waitpid(browser->driver_, nullptr, 0);
      browser->driver_ = -1;
    }
  }
  if (browser->session_.empty()) {
    if (why.empty()) why = "chromedriver did not start";
    return nullptr;
  }
  // An earlier refused attempt may have left text in `why`, so callers have to test the pointer
  // and not the string.
  return browser;
}

// The session goes first, while the driver can still answer and close the browser. After a failed
// start there is neither a session nor a driver, and nothing is done.
Browser::~Browser() {
  if (!session_.empty()) call("DELETE", "/session/" + session_, "");
  if (driver_ > 0) {
    ::kill(driver_, SIGTERM);
    ::waitpid(driver_, nullptr, 0);
  }
}

std::string Browser::call(const std::string& method, const std::string& path, const std::string& body) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // GET and DELETE requests carry no length, so their callers pass an empty body.
  if (method != "GET" && method != "DELETE") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  return exchange(port_, request, std::chrono::seconds(120));
}

// The driver answers a successful navigation with a null value; an error text or an empty answer
// compares unequal.
bool Browser::navigate(const std::string& url) {
  return valueOf(call("POST", "/session/" + session_ + "/url", "{\"url\":" + jsonString(url) + "}")) == "null";
}

std::string Browser::execute(const std::string& kind, const std::string& body) {
  return valueOf(call("POST", "/session/" + session_ + "/execute/" + kind,
                      "{\"script\":" + jsonString(body) + ",\"args\":[]}"));
}

std::string Browser::run(const std::string& body) { return execute("sync", body); }

// For async scripts the driver adds its callback after the given arguments; the first line binds
// it to the name `done` for the body.
std::string Browser::runAsync(const std::string& body) {
  return execute("async", "const done = arguments[arguments.length - 1];\n" + body);
}

// paramsJson is inserted as it is, so it must be a complete JSON object, {} when the command takes
// no parameters.
bool Browser::devtools(const std::string& method, const std::string& paramsJson) {
  std::string answer = call("POST", "/session/" + session_ + "/goog/cdp/execute",
                            "{\"cmd\":" + jsonString(method) + ",\"params\":" + paramsJson + "}");
  return answer.find("\"error\"") == std::string::npos;
}

std::string Browser::screenshot() { return base64Decode(valueOf(call("GET", "/session/" + session_ + "/screenshot", ""))); }

}  // namespace testing_support
