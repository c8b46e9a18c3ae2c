// The shipped page in a real headless Chromium: a large mirror stays short on
// a phone and is searchable, everything stays reachable (with scripts off too),
// controls have names that say what they do, and an accessibility audit finds
// nothing serious in light or dark mode. Screenshots are kept as artifacts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/process.h"
#include "support/webdriver.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using namespace testing_support;
namespace fs = std::filesystem;

const std::string kSource = IMGSERVE_SOURCE_DIR;
// The phone page of this tree was 259,804 px tall before the sections folded.
constexpr int kBoards = 100;
constexpr int kImagesPerBoard = 10;
constexpr int kPhoneHeightLimit = 259804 / 10;

std::string boardDir(int b) {
  char name[16];
  std::snprintf(name, sizeof name, "qubrix%03d", b);
  return name;
}

// 100 boards of 10 images: two codenames, a few variants, dated names, and a
// sidecar for all but every fifth image.
void makeLargeTree(const std::string& root) {
  const char* codenames[] = {"jammy", "noble"};
  const char* variants[] = {"server", "xfce-desktop", "desktop-minimal", "cli", "gnome-desktop"};
  for (int b = 0; b < kBoards; ++b) {
    for (int i = 0; i < kImagesPerBoard; ++i) {
      const std::string codename = codenames[i % 2];
      const std::string variant = variants[i / 2];
      const std::string name = boardDir(b) + "-" + codename + "-" + variant + "-202612" + std::to_string(10 + i) + ".img.xz";
      const std::string path = root + "/" + boardDir(b) + "/" + codename + "/" + variant + "/" + name;
      writeFile(path, "\xfd" "7zXZ image " + name);
      if (i % 5 != 4) writeFile(path + ".md5sum", "0123456789abcdef0123456789abcd" + std::to_string(10 + i) + "  " + name + "\n");
    }
  }
}

class IndexBrowserTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    makeDirs(*dir_ / "templates");
    fs::copy_file(kSource + "/templates/index.html", *dir_ / "templates/index.html");
    makeLargeTree(*dir_ / "large");
    ASSERT_EQ(runCommand(kSource + "/scripts/demo-tree " + (*dir_ / "small") + " 2>/dev/null").status, 0);
    writeFile(*dir_ / "small/qubrix<i>x/jammy/\"><b>/a&b'.img.xz", "x");  // a hostile name, no sidecar
    // An older image beside a demo one: 1,536 bytes from the first of November.
    const std::string older = *dir_ / "small/qubrixa7/jammy/server/qubrixa7-jammy-server-20261101.img.xz";
    writeFile(older, std::string(1536, 'x'));
    ASSERT_EQ(runCommand("touch -d '2026-11-01 12:00:00' '" + older + "'").status, 0);
    large_ = new ServerProcess(ServerProcess::startServing(dir_->path(), {"-imageDir", "large", "-templateDir",
                                                                          "templates", "-dbFile", "large.db"}));
    small_ = new ServerProcess(ServerProcess::startServing(dir_->path(), {"-imageDir", "small", "-templateDir",
                                                                          "templates", "-dbFile", "small.db"}));
    browser_ = Browser::start(*dir_ / "profile", why_).release();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete large_;
    delete small_;
    delete dir_;
  }
  void SetUp() override {
    // Only a missing browser is a reason to skip; one that will not start is a failure.
    if (!browser_ && why_.rfind("no ", 0) == 0) GTEST_SKIP() << why_;
    ASSERT_NE(browser_, nullptr) << why_;
    ASSERT_TRUE(browser_->devtools("Emulation.clearDeviceMetricsOverride", "{}"));
    ASSERT_TRUE(browser_->devtools("Emulation.setEmulatedMedia", "{\"features\":[]}"));
  }

  static std::string url(const ServerProcess& server) { return "http://127.0.0.1:" + std::to_string(server.port()) + "/"; }
  static void phone() {
    ASSERT_TRUE(browser_->devtools("Emulation.setDeviceMetricsOverride",
                                   "{\"width\":390,\"height\":844,\"deviceScaleFactor\":1,\"mobile\":true}"));
  }
  static void colourScheme(const std::string& scheme) {
    ASSERT_TRUE(browser_->devtools("Emulation.setEmulatedMedia",
                                   "{\"features\":[{\"name\":\"prefers-color-scheme\",\"value\":\"" + scheme + "\"}]}"));
  }
  static void keepScreenshot(const std::string& name) {
    const std::string artifacts = IMGSERVE_ARTIFACT_DIR;
    makeDirs(artifacts);
    const std::string png = browser_->screenshot();
    EXPECT_GT(png.size(), 10000u) << name;
    writeFile(artifacts + "/" + name, png);
  }
  static int number(const std::string& script) {
    const std::string value = browser_->run(script);
    try {
      return std::stoi(value);
    } catch (...) {
      ADD_FAILURE() << script << " gave " << value;
      return -1;
    }
  }
  // Types `text` into the filter box as a person would (an input event).
  static void typeFilter(const std::string& text) {
    browser_->run("const f = document.getElementById('filter'); f.value = " + jsonString(text) +
                  "; f.dispatchEvent(new Event('input', {bubbles: true})); return 0;");
  }

  static TempDir* dir_;
  static ServerProcess* large_;
  static ServerProcess* small_;
  static Browser* browser_;
  static std::string why_;
};

TempDir* IndexBrowserTest::dir_ = nullptr;
ServerProcess* IndexBrowserTest::large_ = nullptr;
ServerProcess* IndexBrowserTest::small_ = nullptr;
Browser* IndexBrowserTest::browser_ = nullptr;
std::string IndexBrowserTest::why_;

// Visible: rendered, not in a closed section, not hidden by the filter.
const std::string kVisibleRows =
    "return Array.from(document.querySelectorAll('tr.image')).filter(r => r.checkVisibility()).length;";

TEST_F(IndexBrowserTest, LargeTreeOnAPhoneIsShortAndEverySectionOpens) {
  phone();
  ASSERT_TRUE(browser_->navigate(url(*large_)));
  EXPECT_EQ(number("return document.querySelectorAll('tr.image').length;"), kBoards * kImagesPerBoard);
  EXPECT_EQ(number("return document.querySelectorAll('details.board').length;"), kBoards);
  const int height = number("return document.documentElement.scrollHeight;");
  RecordProperty("phoneHeight", height);
  std::printf("phone page height: %d px\n", height);
  EXPECT_LE(height, kPhoneHeightLimit);
  EXPECT_GT(height, 844);
  keepScreenshot("index-large-phone.png");

  // Folded sections open with a tap on their heading, and with a board link.
  EXPECT_EQ(number(kVisibleRows), 0);
  browser_->run("document.querySelector('details.board summary').click(); return 0;");
  EXPECT_EQ(number(kVisibleRows), kImagesPerBoard);
  browser_->run("document.querySelector('nav a[href=\"#QUBRIX-042\"]').click(); return 0;");
  EXPECT_EQ(browser_->run("return document.getElementById('QUBRIX-042').open;"), "true");
  EXPECT_EQ(number(kVisibleRows), 2 * kImagesPerBoard);
  browser_->run("document.getElementById('expand').click(); return 0;");
  EXPECT_EQ(number(kVisibleRows), kBoards * kImagesPerBoard);
  browser_->run("document.getElementById('collapse').click(); return 0;");
  EXPECT_EQ(number(kVisibleRows), 0);

  // The column names stay on a phone: as labels on the cells, and as header
  // cells that assistive technology still reads.
  EXPECT_EQ(browser_->run("return Array.from(document.querySelectorAll('tr.image')).every(r => "
                          "Array.from(r.cells).every((c, i) => c.dataset.label === "
                          "r.closest('table').tHead.rows[0].cells[i].textContent));"),
            "true");
  EXPECT_NE(browser_->run("return getComputedStyle(document.querySelector('thead')).display;"), "none");
  EXPECT_EQ(browser_->run("return getComputedStyle(document.querySelector('td'), '::before').content;"), "\"릴리스\"");
}

TEST_F(IndexBrowserTest, FilterShowsOnlyMatchingRowsAndSections) {
  ASSERT_TRUE(browser_->navigate(url(*large_)));
  struct Case {
    std::string query;
    int rows;
    int sections;
  } cases[] = {
      {"QUBRIX-007", kImagesPerBoard, 1},                     // board label, any case
      {"qubrix-007 noble", kImagesPerBoard / 2, 1},            // every word must match
      {"Ubuntu 24.04", kBoards * kImagesPerBoard / 2, kBoards},  // release
      {"xfce desktop", 2 * kBoards, kBoards},                   // variant label
      {"qubrix013-noble-cli-20261217", 1, 1},                   // part of a file name
      {"  qubrix013-noble-cli-20261217  ", 1, 1},               // spaces around
      {"no such image", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    typeFilter(c.query);
    EXPECT_EQ(number(kVisibleRows), c.rows);
    EXPECT_EQ(number("return Array.from(document.querySelectorAll('details.board')).filter(d => !d.hidden).length;"),
              c.sections);
    EXPECT_EQ(browser_->run("return document.getElementById('nomatch').hidden;"), c.rows == 0 ? "false" : "true");
  }
  // Clearing the box brings back every section, folded as before.
  typeFilter("");
  EXPECT_EQ(number(kVisibleRows), 0);
  EXPECT_EQ(number("return Array.from(document.querySelectorAll('details.board')).filter(d => !d.hidden).length;"), kBoards);
}

// Without scripts nothing is filtered away or left unreachable: every row is in
// the page, sections open natively, and the tools that need scripts stay hidden.
TEST_F(IndexBrowserTest, WithoutScriptsEverythingIsThere) {
  ASSERT_TRUE(browser_->devtools("Emulation.setScriptExecutionDisabled", "{\"value\":true}"));
  ASSERT_TRUE(browser_->navigate(url(*large_)));
  const std::string scriptsRan = browser_->run("return document.getElementById('tools').hidden;");
  const std::string rows = browser_->run("return document.querySelectorAll('tr.image:not([hidden])').length;");
  const std::string buttons = browser_->run("return document.querySelectorAll('button.copy:not([hidden])').length;");
  browser_->run("document.querySelector('details.board summary').click(); return 0;");
  const std::string opened = browser_->run(kVisibleRows.substr(0));
  ASSERT_TRUE(browser_->devtools("Emulation.setScriptExecutionDisabled", "{\"value\":false}"));
  EXPECT_EQ(scriptsRan, "true") << "the page's script ran";
  EXPECT_EQ(rows, std::to_string(kBoards * kImagesPerBoard));
  EXPECT_EQ(buttons, "0");
  EXPECT_EQ(opened, std::to_string(kImagesPerBoard));
  // A small tree is open from the start.
  ASSERT_TRUE(browser_->navigate(url(*small_)));
  EXPECT_EQ(browser_->run("return Array.from(document.querySelectorAll('details.board')).every(d => d.open);"), "true");
}

TEST_F(IndexBrowserTest, ControlsSayWhatTheyDo) {
  ASSERT_TRUE(browser_->navigate(url(*small_)));
  // Every copy button is named after its file, and no two share a name.
  EXPECT_EQ(browser_->run("const names = new Set(); const bad = [];"
                          "document.querySelectorAll('button.copy').forEach(b => {"
                          "  const file = b.closest('tr').querySelector('td.file a').textContent;"
                          "  const name = b.getAttribute('aria-label') || b.textContent;"
                          "  if (b.hidden || !name.includes(file) || !name.endsWith('복사') || names.has(name)) bad.push(name);"
                          "  names.add(name); });"
                          "return bad.join('\\n');"),
            "");
  EXPECT_GE(number("return document.querySelectorAll('button.copy').length;"), 2 * 6);
  // The MD5 sidecar is linked where there is one, and only there.
  EXPECT_EQ(browser_->run("return Array.from(document.querySelectorAll('tr.image')).filter(r => {"
                          "  const file = r.querySelector('td.file a'); const sum = r.querySelector('a[href$=\".md5sum\"]');"
                          "  return sum ? sum.getAttribute('href') !== file.getAttribute('href') + '.md5sum'"
                          "             : !r.textContent.includes('없음'); }).length;"),
            "0");
  EXPECT_EQ(number("return document.querySelectorAll('a[href$=\".md5sum\"]').length;"), 6);  // the demo tree's
  // The skip link comes first and leads to the list.
  EXPECT_EQ(browser_->run("const a = document.querySelector('a, button, input');"
                          "return a.className + ' ' + a.getAttribute('href') + ' ' + !!document.querySelector(a.getAttribute('href'));"),
            "skip #images true");
  // The icon is part of the page, so no request for /favicon.ico.
  EXPECT_THAT(browser_->run("return document.querySelector('link[rel=icon]').href;"), testing::StartsWith("data:image/svg+xml,"));
  // The hostile name is text.
  EXPECT_EQ(number("return document.querySelectorAll('b, i').length;"), 0);
  EXPECT_THAT(browser_->run("return document.body.textContent;"), HasSubstr("a&b'.img.xz"));
}

TEST_F(IndexBrowserTest, RowsShowSizeAndDateNewestFirst) {
  ASSERT_TRUE(browser_->navigate(url(*small_)));
  const std::string row = "const row = Array.from(document.querySelectorAll('tr.image')).find(r => "
                          "r.querySelector('td.file a').textContent === 'qubrixa7-jammy-server-20261101.img.xz');";
  EXPECT_EQ(browser_->run(row + "return row.querySelector('td.size').textContent;"), "1.50 KiB");
  EXPECT_EQ(browser_->run(row + "return row.querySelector('td.size data').title;"), "1,536 바이트");
  EXPECT_EQ(browser_->run(row + "return row.querySelector('td.date').textContent;"), "2026-11-01");
  EXPECT_THAT(browser_->run(row + "return row.querySelector('td.date time').getAttribute('datetime');"),
              testing::StartsWith("2026-11-01T12:00:00"));
  // Within a variant the newest image comes first.
  EXPECT_EQ(browser_->run("return Array.from(document.querySelectorAll('#QUBRIX-A7 td.file a')).map(a => a.textContent)"
                          ".filter(n => n.startsWith('qubrixa7-jammy-server')).join(' ');"),
            "qubrixa7-jammy-server-20261201.img.xz qubrixa7-jammy-server-20261101.img.xz");
}

// axe-core, installed by scripts/install-browser-tools, audits the page with
// every section open, in light and dark mode, at desktop and phone sizes.
TEST_F(IndexBrowserTest, AuditFindsNothingSeriousInLightOrDarkMode) {
  const std::string axePath = kSource + "/tools/axe/node_modules/axe-core/axe.min.js";
  if (!fs::exists(axePath)) GTEST_SKIP() << "axe-core missing: run scripts/install-browser-tools";
  const std::string axe = readFile(axePath);
  for (const std::string scheme : {"light", "dark"}) {
    for (const bool onPhone : {false, true}) {
      SCOPED_TRACE(scheme + (onPhone ? " phone" : " desktop"));
      if (onPhone) phone();
      colourScheme(scheme);
      ASSERT_TRUE(browser_->navigate(url(*small_)));
      EXPECT_EQ(browser_->run("return matchMedia('(prefers-color-scheme: dark)').matches;"),
                scheme == "dark" ? "true" : "false");
      browser_->run("document.getElementById('expand').click(); return 0;");
      EXPECT_EQ(browser_->run(axe + "\n;return typeof axe.run;"), "function");
      const std::string found = browser_->runAsync(
          "axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations"
          "  .filter(v => v.impact === 'serious' || v.impact === 'critical')"
          "  .map(v => v.id + ' (' + v.impact + ', ' + v.nodes.length + '): ' + v.nodes.slice(0, 3)"
          "    .map(n => n.target.join(' ') + ' ' + (n.failureSummary || '')).join(' | ')).join('\\n')),"
          "  e => done('error: ' + e));");
      EXPECT_EQ(found, "") << "serious or critical accessibility violations";
      keepScreenshot("index-" + scheme + (onPhone ? "-phone.png" : "-desktop.png"));
      ASSERT_TRUE(browser_->devtools("Emulation.clearDeviceMetricsOverride", "{}"));
    }
  }
}

}  // namespace
