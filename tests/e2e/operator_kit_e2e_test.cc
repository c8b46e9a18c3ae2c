// What an operator installs and reads: `make install` and `make uninstall`, the
// systemd unit, the nginx TLS front in front of the real service, the man page
// and the guides, checked with the tools operators use on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "support/process.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using namespace testing_support;
namespace fs = std::filesystem;

const std::string kSource = IMGSERVE_SOURCE_DIR;

bool haveTool(const std::string& name) { return runCommand("command -v " + name + " >/dev/null 2>&1").status == 0; }

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// `make <target>` of the source tree with the test build's binary, so that no
// second build runs inside the test.
CommandResult make(const std::string& arguments) {
  return runCommand("make -s -C " + shellQuote(kSource) + " " + arguments + " BIN=" + shellQuote(IMGSERVE_BINARY) +
                    " 2>&1");
}

// The demo tree, which every board label and sidecar kind of the page comes from.
void makeDemoTree(const std::string& root) {
  ASSERT_EQ(runCommand(shellQuote(kSource + "/scripts/demo-tree") + " " + shellQuote(root) + " 2>/dev/null").status, 0);
}

std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "expected in the file: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(OperatorKit, InstallTreeServesAndUninstallRemovesIt) {
  TempDir dir;
  const std::string root = dir / "root";
  auto installed = make("install DESTDIR=" + shellQuote(root) + " PREFIX=/usr");
  ASSERT_EQ(installed.status, 0) << installed.output;
  const std::vector<std::string> files = {
      "usr/bin/imgserve",
      "usr/share/imgserve/templates/index.html",
      "usr/share/man/man1/imgserve.1",
      "usr/lib/systemd/system/imgserve.service",
      "usr/lib/sysusers.d/imgserve.conf",
      "usr/share/doc/imgserve/examples/nginx-imgserve.conf",
      "usr/share/doc/imgserve/examples/override.conf",
      "usr/share/doc/imgserve/operating.md",
      "usr/share/doc/imgserve/templates.md",
  };
  for (const std::string& file : files) EXPECT_TRUE(fs::is_regular_file(root + "/" + file)) << file;
  EXPECT_EQ(fs::status(root + "/usr/bin/imgserve").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The installed files name the installed paths, never a placeholder.
  const std::string unit = readFile(root + "/usr/lib/systemd/system/imgserve.service");
  EXPECT_THAT(unit, HasSubstr("ExecStart=/usr/bin/imgserve "));
  EXPECT_THAT(unit, HasSubstr("-templateDir /usr/share/imgserve/templates "));
  EXPECT_THAT(unit + readFile(root + "/usr/share/man/man1/imgserve.1"), Not(testing::ContainsRegex("@[A-Z]+@")));

  // The installed binary with the installed template, from an unrelated directory.
  makeDemoTree(dir / "srv/images");
  auto server = ServerProcess::startServing(root + "/usr/bin/imgserve", dir / "srv",
                                            {"-imageDir", dir / "srv/images", "-templateDir",
                                             root + "/usr/share/imgserve/templates", "-dbFile", dir / "srv/counts.db"});
  auto page = request(server.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("QUBRIX-A7"));
  EXPECT_THAT(page.body, HasSubstr("href=\"/download/qubrixa7/jammy/server/qubrixa7-jammy-server-20261201.img.xz\""));
  EXPECT_TRUE(fs::exists(dir / "srv/counts.db"));

  auto removed = make("uninstall DESTDIR=" + shellQuote(root) + " PREFIX=/usr");
  ASSERT_EQ(removed.status, 0) << removed.output;
  for (const std::string& file : files) EXPECT_FALSE(fs::exists(root + "/" + file)) << file;
  EXPECT_FALSE(fs::exists(root + "/usr/share/imgserve"));
  EXPECT_TRUE(fs::exists(root + "/usr/bin")) << "shared directories stay";
}

// The unit as systemd reads it, with the binary and the man page it names in
// place (installed under a throw-away PREFIX), and its sandbox settings.
TEST(OperatorKit, SystemdUnitVerifies) {
  if (!haveTool("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  TempDir dir;
  const std::string prefix = dir / "usr";
  auto installed = make("install PREFIX=" + shellQuote(prefix));
  ASSERT_EQ(installed.status, 0) << installed.output;
  const std::string unit = prefix + "/lib/systemd/system/imgserve.service";
  auto verified = runCommand("MANPATH=" + shellQuote(prefix + "/share/man") + " systemd-analyze verify " +
                             shellQuote(unit) + " 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "");

  const std::string text = readFile(unit);
  for (const char* line : {"User=imgserve", "StateDirectory=imgserve", "WorkingDirectory=/var/lib/imgserve",
                           "-dbFile /var/lib/imgserve/metadata.db", "ProtectSystem=strict", "ProtectHome=yes",
                           "PrivateTmp=yes", "NoNewPrivileges=yes", "SystemCallFilter=@system-service",
                           "CapabilityBoundingSet=\n", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, testing::ContainsRegex("LimitNOFILE=[0-9]{5,}"));

  // The offline review rates the sandbox; 10 is an unconfined service.
  auto security = runCommand("systemd-analyze security --offline=true --no-pager " + shellQuote(unit) + " 2>&1");
  std::smatch level;
  ASSERT_TRUE(std::regex_search(security.output, level, std::regex("exposure level for imgserve.service: ([0-9.]+)")))
      << security.output;
  EXPECT_LT(std::stod(level[1]), 3.0) << security.output;
}

class NginxFront : public testing::Test {
 protected:
  void TearDown() override {
    const std::string pid = fs::exists(dir_ / "nginx.pid") ? readFile(dir_ / "nginx.pid") : "";
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  }
  TempDir dir_;
};

// nginx started from the shipped site file, with a certificate made here, in
// front of the real service: an interrupted download resumes through it and a
// range comes back byte for byte.
TEST_F(NginxFront, ResumesAndServesRangesThroughTls) {
  for (const char* tool : {"nginx", "openssl", "curl"}) {
    if (!haveTool(tool) && !fs::exists(std::string("/usr/sbin/") + tool)) GTEST_SKIP() << "no " << tool;
  }
  const std::string nginx = haveTool("nginx") ? "nginx" : "/usr/sbin/nginx";

  // An image of random bytes, large enough to stream in many pieces.
  std::string image(6 * 1024 * 1024 + 123, '\0');
  std::mt19937 random(7);
  for (char& c : image) c = static_cast<char>(random());
  const std::string relative = "qubrixa7/jammy/server/qubrixa7-jammy-server-20261224.img.xz";
  writeFile(dir_ / ("images/" + relative), image);
  makeDirs(dir_ / "templates");
  fs::copy_file(kSource + "/templates/index.html", dir_ / "templates/index.html");
  auto service = ServerProcess::startServing(dir_.path(), {"-imageDir", "images", "-templateDir", "templates",
                                                           "-dbFile", "db"});

  ASSERT_EQ(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                       shellQuote(dir_ / "key.pem") + " -out " + shellQuote(dir_ / "cert.pem") + " >/dev/null 2>&1")
                .status,
            0);

  const std::uint16_t httpsPort = freePort();
  const std::uint16_t httpPort = freePort();
  std::string site = readFile(kSource + "/packaging/nginx/imgserve.conf");
  site = replaceOnce(site, "server 127.0.0.1:8080;", "server 127.0.0.1:" + std::to_string(service.port()) + ";");
  site = replaceOnce(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(httpPort) + ";");
  site = replaceOnce(site, "listen [::]:80;", "");
  site = replaceOnce(site, "listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl http2;");
  site = replaceOnce(site, "listen [::]:443 ssl http2;", "");
  site = std::regex_replace(site, std::regex("ssl_certificate +/[^;]*;"), "ssl_certificate " + (dir_ / "cert.pem") + ";");
  site = std::regex_replace(site, std::regex("ssl_certificate_key +/[^;]*;"),
                            "ssl_certificate_key " + (dir_ / "key.pem") + ";");
  writeFile(dir_ / "site.conf", site);
  makeDirs(dir_ / "temp");
  const std::string temp = dir_ / "temp";
  writeFile(dir_ / "nginx.conf",
            std::string(::geteuid() == 0 ? "user root;\n" : "") + "worker_processes 1;\npid " + (dir_ / "nginx.pid") +
                ";\nerror_log " + (dir_ / "error.log") + ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n" +
                "  client_body_temp_path " + temp + "/body;\n  proxy_temp_path " + temp + "/proxy;\n" +
                "  fastcgi_temp_path " + temp + "/fastcgi;\n  uwsgi_temp_path " + temp + "/uwsgi;\n" +
                "  scgi_temp_path " + temp + "/scgi;\n  include " + (dir_ / "site.conf") + ";\n}\n");
  const std::string nginxArgs = " -p " + shellQuote(dir_.path()) + " -e " + shellQuote(dir_ / "error.log") + " -c " +
                                shellQuote(dir_ / "nginx.conf");
  auto started = runCommand(nginx + nginxArgs + " 2>&1");
  ASSERT_EQ(started.status, 0) << started.output << readFile(dir_ / "error.log");

  const std::string base = "https://localhost:" + std::to_string(httpsPort);
  const std::string url = base + "/download/" + relative;
  const std::string curl = "curl -sS --cacert " + shellQuote(dir_ / "cert.pem") + " --resolve localhost:" +
                           std::to_string(httpsPort) + ":127.0.0.1 ";
  // Wait for the workers to take the port.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = runCommand(curl + "-o /dev/null " + base + "/ 2>/dev/null").status == 0;
    if (!up) ::usleep(50 * 1000);
  }
  ASSERT_TRUE(up) << readFile(dir_ / "error.log");

  // Plain HTTP only redirects to HTTPS.
  auto redirect = request(httpPort, "GET", "/download/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_THAT(redirect.header("Location"), testing::StartsWith("https://"));

  // The index page comes through.
  auto page = runCommand(curl + base + "/");
  EXPECT_THAT(page.output, HasSubstr("QUBRIX-A7"));

  // A download cut after 1,000,003 bytes, resumed with curl -C -.
  writeFile(dir_ / "partial", image.substr(0, 1000003));
  auto resumed = runCommand(curl + "-C - -o " + shellQuote(dir_ / "partial") + " " + url + " 2>&1");
  EXPECT_EQ(resumed.status, 0) << resumed.output;
  EXPECT_TRUE(readFile(dir_ / "partial") == image) << "resumed file differs";

  // A Range request: 206, the right Content-Range, the right bytes.
  auto range = runCommand(curl + "-D " + shellQuote(dir_ / "headers") + " -H 'Range: bytes=4194304-4259839' -o " +
                          shellQuote(dir_ / "piece") + " " + url + " 2>&1");
  EXPECT_EQ(range.status, 0) << range.output;
  const std::string headers = readFile(dir_ / "headers");
  EXPECT_THAT(headers, testing::ContainsRegex("^HTTP/[0-9.]+ 206"));
  EXPECT_TRUE(std::regex_search(headers, std::regex("content-range: bytes 4194304-4259839/" + std::to_string(image.size()),
                                                    std::regex::icase)))
      << headers;
  EXPECT_TRUE(readFile(dir_ / "piece") == image.substr(4194304, 65536)) << "range differs";

  // The whole file, once more, byte for byte.
  EXPECT_EQ(runCommand(curl + "-o " + shellQuote(dir_ / "whole") + " " + url).status, 0);
  EXPECT_TRUE(readFile(dir_ / "whole") == image) << "whole file differs";

  // Absolute URLs built behind the front name the front: its scheme, host and
  // port, as the client asked for them.
  auto latest = runCommand(curl + "-o /dev/null -w '%{redirect_url}' " + base + "/latest/qubrixa7/jammy/server");
  EXPECT_EQ(latest.output, url) << latest.output;

  runCommand(nginx + nginxArgs + " -s stop >/dev/null 2>&1");
}

// The guide's rsync command, slowed down so that scans run while it copies:
// the page never lists a file at a path that will not be there (rsync's
// staging places), and ends with every image and its sidecar.
TEST(OperatorKit, TheGuidesRsyncFeedsThePageOnlyWholeImages) {
  if (!haveTool("rsync")) GTEST_SKIP() << "no rsync";
  const std::string guide = readFile(kSource + "/docs/operating.md");
  const std::string section = guide.substr(guide.find("## Feeding the tree"));
  std::smatch found;
  ASSERT_TRUE(std::regex_search(section, found, std::regex("\n(rsync [^\n]*)\n"))) << "no rsync command in the guide";
  TempDir dir;
  makeDirs(dir / "images");
  std::mt19937 random(7);
  for (int i = 1; i <= 3; ++i) {
    std::string image(3 << 20, '\0');
    for (char& c : image) c = static_cast<char>(random());
    const std::string name = "qubrixa7/jammy/server/qubrixa7-jammy-server-2026120" + std::to_string(i) + ".img.xz";
    writeFile(dir / ("source/" + name), image);
    writeFile(dir / ("source/" + name + ".md5sum"), "0123456789abcdef0123456789abcdef  x\n");
  }
  std::string command = replaceOnce(found[1], "build-host:/out/images/", shellQuote(dir / "source") + "/");
  command = replaceOnce(command, "/srv/imgserve/images/", shellQuote(dir / "images") + "/") + " --bwlimit=1200";

  auto server = ServerProcess::startServing(dir.path(), {"-imageDir", "images", "-templateDir", kSource + "/templates",
                                                         "-dbFile", "db"});
  // The watcher starts beside the listener: wait until it reports a change.
  bool watching = false;
  for (int i = 0; i < 20 && !watching; ++i) {
    writeFile(dir / ("images/probe-" + std::to_string(i)), "");
    watching = server.waitForLog("images/probe-" + std::to_string(i) + "\n", std::chrono::seconds(1));
  }
  ASSERT_TRUE(watching) << server.log();

  const std::string rc = dir / "rsync.rc";
  runCommand("(" + command + " >" + shellQuote(dir / "rsync.out") + " 2>&1; echo $? >" + shellQuote(rc) + ") &");
  const std::regex link(R"re(href="(/download/[^"]*)")re");
  std::set<std::string> listed;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto sample = [&] {
    const std::string page = request(server.port(), "GET", "/").body;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it) {
      listed.insert((*it)[1]);
    }
    return page;
  };
  while (!fs::exists(rc) && std::chrono::steady_clock::now() < until) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(rc)) << "rsync did not end";
  EXPECT_EQ(readFile(rc), "0\n") << readFile(dir / "rsync.out");
  // Then the last scan lists every image with its sidecar.
  std::vector<std::string> wanted;
  for (int i = 1; i <= 3; ++i) {
    const std::string url = "/download/qubrixa7/jammy/server/qubrixa7-jammy-server-2026120" + std::to_string(i) + ".img.xz";
    wanted.push_back("href=\"" + url + "\"");
    wanted.push_back("href=\"" + url + ".md5sum\"");
  }
  std::string page = sample();
  auto complete = [&] {
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return page.find(w) != std::string::npos; });
  };
  while (!complete() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    page = sample();
  }
  for (const std::string& w : wanted) EXPECT_THAT(page, HasSubstr(w));
  for (const std::string& url : listed) {
    EXPECT_EQ(url.find("/."), std::string::npos) << "listed a staging path: " << url;
  }
}

// Every log format the service writes: the first literal of each log call in src/.
std::set<std::string> logFormats() {
  std::set<std::string> formats;
  const std::regex call(R"re((?:logf|fatalf|logMessage)\(\s*"((?:[^"\\]|\\.)*)")re");
  const std::regex operands(R"re(logOperands\(\{\s*"((?:[^"\\]|\\.)*)")re");
  const std::regex constant(R"re(k[A-Za-z]*Line\s*=\s*"((?:[^"\\]|\\.)*)")re");
  for (const auto& entry : fs::recursive_directory_iterator(kSource + "/src")) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || path.find("/shell/log.") != std::string::npos) continue;
    const std::string text = readFile(path);
    for (const std::regex* re : {&call, &operands, &constant}) {
      for (auto it = std::sregex_iterator(text.begin(), text.end(), *re); it != std::sregex_iterator(); ++it) {
        formats.insert((*it)[1]);
      }
    }
  }
  return formats;
}

TEST(OperatorKit, ManPageIsCleanAndNamesEveryOptionAndLogLine) {
  if (!haveTool("groff") || !haveTool("man")) GTEST_SKIP() << "no groff or man";
  TempDir dir;
  ASSERT_EQ(make("install DESTDIR=" + shellQuote(dir / "root") + " PREFIX=/usr").status, 0);
  const std::string page = shellQuote(dir / "root/usr/share/man/man1/imgserve.1");
  // The terminal device, as man uses it: the PostScript fonts have no Hangul.
  auto groff = runCommand("groff -ww -Kutf8 -Tutf8 -man -z " + page + " 2>&1");
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.output, "");
  auto warnings = runCommand("LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l " + page + " 2>&1 >/dev/null");
  EXPECT_EQ(warnings.output, "");
  const std::string text = runCommand("LC_ALL=C.UTF-8 MANWIDTH=200 man -l " + page + " 2>/dev/null").output;
  for (const char* section : {"SYNOPSIS", "OPTIONS", "IMAGE TREE", "TEMPLATE", "FILES", "EXIT STATUS", "LOG", "EXAMPLES"}) {
    EXPECT_THAT(text, HasSubstr("\n" + std::string(section) + "\n"));
  }
  // Every option of the usage text.
  const std::string usage = runCommand(shellQuote(IMGSERVE_BINARY) + " -h 2>&1").output;
  const std::regex option(R"(\n  -([A-Za-z]+) string)");
  int options = 0;
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it, ++options) {
    EXPECT_THAT(text, HasSubstr("-" + (*it)[1].str() + " ")) << (*it)[1];
  }
  EXPECT_EQ(options, 4);
  // Every log line, up to its first value (man sets apostrophes typographically).
  for (const std::string& format : logFormats()) {
    const std::string lead = format.substr(0, format.find_first_of("%'"));
    EXPECT_NE(text.find(lead), std::string::npos) << "add the log line to docs/imgserve.1: " << format;
    // Each one heads its own entry (a tag at the section's indent), not run
    // into the explanation of the line before.
    EXPECT_NE(text.find("\n       " + lead), std::string::npos) << "give the log line its own .TP entry: " << format;
  }
}

TEST(OperatorKit, OperatorGuideTablesEveryLogLine) {
  const std::set<std::string> formats = logFormats();
  EXPECT_GE(formats.size(), 15u);
  const std::string guide = readFile(kSource + "/docs/operating.md");
  const std::string table = guide.substr(guide.find("## The log"));
  for (const std::string& format : formats) {
    EXPECT_NE(table.find("`" + format), std::string::npos) << "add the log line to the table of docs/operating.md: " << format;
  }
  // The backup command that works while the service writes.
  EXPECT_THAT(guide, HasSubstr("sqlite3 -cmd \".timeout 5000\""));
}

// Every html block of the examples section renders whole against the demo tree
// with a hostile name added.
TEST(OperatorKit, TemplateGuideExamplesRender) {
  const std::string guide = readFile(kSource + "/docs/templates.md");
  const std::string examples = guide.substr(guide.find("## Examples"));
  std::vector<std::string> templates;
  const std::regex block("```html\n([^`]*)```");
  for (auto it = std::sregex_iterator(examples.begin(), examples.end(), block); it != std::sregex_iterator(); ++it) {
    templates.push_back((*it)[1]);
  }
  ASSERT_EQ(templates.size(), 3u);

  TempDir dir;
  makeDemoTree(dir / "images");
  writeFile(dir / "images/qubrix<x>/jammy/server/a&b.img.xz", "x");
  writeFile(dir / "templates/index.html", "");
  auto server = ServerProcess::startServing(dir.path(), {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"});
  for (std::size_t i = 0; i < templates.size(); ++i) {
    SCOPED_TRACE("example " + std::to_string(i + 1));
    writeFile(dir / "templates/index.html", templates[i]);
    auto r = request(server.port(), "GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(r.body, testing::EndsWith("</html>\n")) << "the page stopped early:\n" << r.body;
    for (const char* board : {"QUBRIX-A7", "QUBRIX-B3", "QUBRIX-Z9", "QUBRIX-&lt;X&gt;"}) EXPECT_THAT(r.body, HasSubstr(board));
    EXPECT_THAT(r.body, Not(HasSubstr("<x>")));
  }
  EXPECT_THAT(server.log(), Not(HasSubstr("템플릿 파싱 오류")));
}

}  // namespace
