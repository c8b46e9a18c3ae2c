// The index page through the real binary: the shipped template, sniffed
// content types, HEAD, the 500 answer, and what a browser makes of hostile
// names in the image tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "digest/sha256.h"
#include "support/process.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using namespace testing_support;

// Runs the real server against a temporary tree and checks the index page over HTTP, once also
// through a headless browser. A test fills the templates and images directories through the
// helpers, calls start(), then sends requests to the port it gets back. Templates may also be
// rewritten while the server runs, and the next request is expected to show the new text. The
// fixture owns the tree and the test body owns the server, so the process object is destroyed
// before the directory it works in.
class IndexE2ETest : public testing::Test {
 protected:
  // Creates the directories but no index.html, which the missing-template test depends on; other
  // tests write a template themselves.
  void SetUp() override {
    makeDirs(dir_ / "templates");
    makeDirs(dir_ / "images");
  }

  void useShippedTemplate() {
    std::filesystem::copy_file(std::string(IMGSERVE_SOURCE_DIR) + "/templates/index.html", dir_ / "templates/index.html",
                               std::filesystem::copy_options::overwrite_existing);
  }
  void setTemplate(const std::string& text) { writeFile(dir_ / "templates/index.html", text); }
  void addImage(const std::string& relative, const std::string& checksum) {
    // The literal is split because 7 is a hex digit and would be read as part of the \xfd escape.
    // The length is given because of the NUL: 5 bytes, the NUL and 6 more make 12, where a plain C
    // string would end after 5.
    static const std::string kXzHeader("\xfd" "7zXZ\0 image", 12);
    writeFile(dir_ / ("images/" + relative), kXzHeader);
    // The checksum goes in unchecked, so a test can pass markup in its place. The file name in the
    // sidecar is fixed, whatever the image is called.
    writeFile(dir_ / ("images/" + relative + ".md5sum"), checksum + "  x.img.xz\n");
  }

  ServerProcess start() {
    return ServerProcess::startServing(dir_.path(), {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"});
  }

  TempDir dir_;
};

TEST_F(IndexE2ETest, ShippedTemplateShowsTheCatalogue) {
  useShippedTemplate();
  addImage("qubrixa7/jammy/server/a.img.xz", "0123456789abcdef0123456789abcdef");
  addImage("qubrixb3/focal/desktop-minimal/b.img.xz", "fedcba9876543210fedcba9876543210");
  auto server = start();
  // The page changes once the digests are known; compare pages after that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until the "being computed" text is gone. After 60 seconds it gives up without failing
  // here, and the digest check below reports the problem.
  while (request(server.port(), "GET", "/").body.find("계산 중") != std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto r = request(server.port(), "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // SHA-256 of the stand-in image's 12 bytes, computed, with its copy button.
  EXPECT_THAT(r.body, HasSubstr("data-copy=\"" + digest::toHex(digest::sha256Of(std::string("\xfd" "7zXZ\0 image", 12))) + "\""));
  EXPECT_THAT(r.header("Date"), testing::MatchesRegex("[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} [0-9:]{8} GMT"));
  EXPECT_FALSE(r.hasHeader("Server"));
  EXPECT_THAT(r.body, HasSubstr("<title>QUBRIX OS 이미지 다운로드</title>"));
  EXPECT_THAT(r.body, HasSubstr("QUBRIX-A7"));
  EXPECT_THAT(r.body, HasSubstr("Ubuntu 20.04 (Focal)"));
  EXPECT_THAT(r.body, HasSubstr("Desktop Minimal"));
  EXPECT_THAT(r.body, HasSubstr("href=\"/download/qubrixa7/jammy/server/a.img.xz\""));
  EXPECT_THAT(r.body, HasSubstr("0123456789abcdef0123456789abcdef"));
  // The closing tag is part of the search, so the order of the headings is compared and not that
  // of other mentions of a board.
  EXPECT_LT(r.body.find("QUBRIX-A7</h2>"), r.body.find("QUBRIX-B3</h2>"));

  // Every path outside /download/ is the index page.
  for (const char* path : {"/favicon.ico", "/no/such/page", "/Download/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(request(server.port(), "GET", path).body, r.body);
  }

  auto head = request(server.port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

// Every link of the shipped page leads to the file it names, for names that
// hold what a URL gives a meaning of its own: "%", "#", "?", a space, a quote.
TEST_F(IndexE2ETest, ShippedPageLinksLeadToTheirFiles) {
  useShippedTemplate();
  // Left unescaped in a link, %41 would decode to "A" and %2F to a slash, so both would name
  // another file. The last name is one Hangul syllable in three UTF-8 bytes.
  const std::string names[] = {"a b%41c#d?e.img.xz", "x%2Fy.img.xz", "q\"u'o&te.img.xz", "\xed\x95\x9c.img.xz"};
  for (const auto& name : names) addImage("sp ace/jammy/server/" + name, "0123456789abcdef0123456789abcdef");
  auto server = start();
  const std::string page = request(server.port(), "GET", "/").body;
  // The pattern demands the space in the directory name as %20 and reads up to the next double
  // quote, so a raw quote in a name would cut the target short.
  const std::regex link(R"re(href="(/download/sp%20ace/[^"]*)")re");
  std::set<std::string> targets;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it) {
    std::string target = (*it)[1];
    // The attribute's own escapes, as a browser reads them.
    for (const auto& [entity, text] : {std::pair{"&amp;", "&"}, std::pair{"&#39;", "'"}, std::pair{"&#34;", "\""}}) {
      // Replaces one occurrence at a time and searches again from the start; it ends because each
      // replacement is shorter than its entity.
      for (std::size_t p; (p = target.find(entity)) != std::string::npos;) target.replace(p, std::strlen(entity), text);
    }
    targets.insert(target);
  }
  std::set<std::string> served;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(target.find_first_of("#?"), std::string::npos) << "the link would be cut";
    auto r = request(server.port(), "GET", target);
    EXPECT_EQ(r.status, 200);
    served.insert(r.body);
  }
  // Each image and each sidecar, by its own link.
  EXPECT_EQ(targets.size(), 2 * std::size(names));
  // All images share the same bytes and all sidecars the same text, so the eight links of four
  // names yield just two distinct bodies.
  EXPECT_EQ(served.size(), 2u) << "the stand-in image and its sidecar";
  EXPECT_TRUE(served.contains(std::string("\xfd" "7zXZ\0 image", 12)));
}

TEST_F(IndexE2ETest, ContentTypeComesFromSniffingThePage) {
  struct Case {
    std::string page;
    std::string contentType;  // "" for none
  } cases[] = {
      {"", ""},
      {"  \n<!doctype html><p>x</p>", "text/html; charset=utf-8"},
      {"\xef\xbb\xbf<!DOCTYPE html>", "text/plain; charset=utf-8"},
      {"<meta charset=\"utf-8\"><p>x</p>", "text/plain; charset=utf-8"},
      {"plain words", "text/plain; charset=utf-8"},
  };
  setTemplate("");
  auto server = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    setTemplate(c.page);
    auto r = request(server.port(), "GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    // Tells an absent header from an empty one, which the comparison above cannot do for the empty
    // page.
    EXPECT_EQ(r.hasHeader("Content-Type"), !c.contentType.empty());
    // Counts bytes, not characters: the page with the byte order mark is 3 + 15 = 18.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.page.size()));
    EXPECT_EQ(r.body, c.page);
  }
}

TEST_F(IndexE2ETest, MissingTemplateAnswers500UntilItIsBack) {
  auto server = start();
  for (int i = 0; i < 2; ++i) {
    auto r = request(server.port(), "GET", "/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "템플릿을 로드할 수 없습니다.\n");
    // Twelve Hangul syllables of 3 bytes are 36; three spaces, the full stop and the newline bring
    // it to 41.
    EXPECT_EQ(r.header("Content-Length"), "41");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // The server is not restarted, so a failed load must not be remembered.
  setTemplate("back");
  EXPECT_EQ(request(server.port(), "GET", "/").body, "back");
  std::string log = server.log();
  std::size_t lines = 0;
  // Stepping p past the start of each match keeps find from returning it again. Two failed
  // requests should leave two lines, and the good one none.
  for (std::size_t p = 0; (p = log.find("템플릿 파싱 오류: open templates/index.html: no such file or directory", p)) != std::string::npos; ++p)
    ++lines;
  EXPECT_EQ(lines, 2u);
}

// The page as a browser builds it, on the demo tree plus hostile names: every
// image is a row, and the names stay text. Screenshots are kept as artifacts.
TEST_F(IndexE2ETest, BrowserShowsEveryImageAndNoInjectedMarkup) {
  std::string chromium;
  for (const char* candidate : {"chromium", "chromium-browser", "google-chrome"}) {
    if (runCommand(std::string("command -v ") + candidate + " >/dev/null 2>&1").status == 0) {
      chromium = candidate;
      break;
    }
  }
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH";
  useShippedTemplate();
  ASSERT_EQ(runCommand(std::string(IMGSERVE_SOURCE_DIR) + "/scripts/demo-tree " + (dir_ / "images") + " 2>/dev/null").status, 0);
  // Counted before the hostile images are added, hence the + 2 in the row check. stoul skips
  // leading blanks and stops at the newline of wc.
  const std::size_t demoImages =
      std::stoul(runCommand("find " + (dir_ / "images") + " -name '*.img.xz' | wc -l").output);
  // The slashes split this into board, release, variant and file name, so each level but the
  // release carries its own markup, and the sidecar holds a script element instead of a checksum.
  addImage("qubrix<img src=x onerror=alert(1)>/jammy/\"><b id=inj>x<!--/a'b&c.img.xz", "<script>alert(2)</script>");
  // Tries a script URL in the path, and a checksum that would close a quoted attribute and open an
  // event handler.
  addImage("qubrixa7/javascript:alert(3)/server/javascript:alert(4).img.xz", "\"onmouseover=\"alert(5)");
  auto server = start();
  ASSERT_EQ(request(server.port(), "GET", "/").status, 200);

  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  std::string flags = "--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                      "--disable-component-update --disable-sync --hide-scrollbars --user-data-dir=" + (dir_ / "profile");
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) flags += " --no-sandbox";
  auto dom = runCommand(chromium + " " + flags + " --dump-dom " + url + " 2>/dev/null");
  ASSERT_EQ(dom.status, 0);
  const std::string& page = dom.output;
  EXPECT_THAT(page, HasSubstr("QUBRIX OS 이미지 다운로드"));

  std::size_t rows = 0;
  for (std::size_t p = 0; (p = page.find("<tr class=\"image\">", p)) != std::string::npos; ++p) ++rows;
  EXPECT_EQ(rows, demoImages + 2);

  EXPECT_THAT(page, Not(HasSubstr("<img")));
  // The dumped DOM puts quotes around attribute values, so the unquoted id=inj of the name would
  // appear in this form had it become an element.
  EXPECT_THAT(page, Not(HasSubstr("id=\"inj\"")));
  EXPECT_THAT(page, Not(HasSubstr(" onmouseover=")));  // as an attribute; the text itself is shown
  EXPECT_THAT(page, Not(HasSubstr("href=\"javascript:")));
  // First and last occurrence coincide when there is no second script element.
  EXPECT_EQ(page.find("<script"), page.rfind("<script")) << "only the page's own script";
  // The hostile names are shown, as text.
  EXPECT_THAT(page, HasSubstr("QUBRIX-&lt;IMG SRC=X ONERROR=ALERT(1)&gt;"));
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(2)&lt;/script&gt;"));
  EXPECT_THAT(page, HasSubstr("javascript:alert(4).img.xz"));
  // Scripts on: the copy buttons are shown.
  EXPECT_THAT(page, HasSubstr("class=\"copy\" data-copy="));
  // A hidden attribute is dumped as hidden="", so finding it right before the button's label would
  // mean the script had not revealed the button.
  EXPECT_THAT(page, Not(HasSubstr("hidden=\"\">복사")));

  const std::string artifacts = IMGSERVE_ARTIFACT_DIR;
  makeDirs(artifacts);
  for (const auto& [name, size] : {std::pair{"index-desktop.png", "1280,1600"}, std::pair{"index-phone.png", "390,1600"}}) {
    const std::string shot = artifacts + "/" + name;
    auto r = runCommand(chromium + " " + flags + " --window-size=" + size + " --screenshot=" + shot + " " + url +
                        " >/dev/null 2>&1");
    EXPECT_EQ(r.status, 0) << name;
    // A zero exit status alone does not show that a picture was written, so the file must also
    // exceed 10000 bytes.
    EXPECT_GT(readFile(shot).size(), 10000u) << name;
  }
}

}  // namespace
