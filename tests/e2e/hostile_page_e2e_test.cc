// What Chromium does with a page whose template puts hostile file names where
// a URL begins: after leading white space, under an attribute name that a
// value makes, in CSS strings after @import and inside url(). The page's own
// script clicks every probe and reports: no dialog opened, no script from a
// name ran, no style sheet from a name was imported, and the page did not
// navigate away. A control page with the same URLs written by the template
// itself shows that the report sees all three when they happen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/process.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using namespace testing_support;

// The page's own script: counts dialogs and loads of the page (a navigation
// away and back, or a reload, loads it again), clicks every probe once the
// page has loaded, and writes what it saw into <body data-verdict>.
constexpr std::string_view kReporter = R"(<script>
var dialogs = 0;
// A filtered iframe src ("#ZgotmplZ") shows the page itself: only the top
// page counts and reports.
if (window === top) sessionStorage.loads = (+sessionStorage.loads || 0) + 1;
window.alert = window.confirm = window.prompt = function () { dialogs++; };
window.addEventListener('load', function () {
  if (window !== top) return;
  document.querySelectorAll('.probe').forEach(function (e) { e.click(); });
  setTimeout(function () {
    var root = document.documentElement;
    document.body.setAttribute('data-verdict', 'dialogs=' + dialogs +
        ';pwned=' + (root.getAttribute('data-pwned') || 'none') +
        ';css=' + (getComputedStyle(root).getPropertyValue('--pwned').trim() || 'none') +
        ';path=' + location.pathname + ';loads=' + sessionStorage.loads);
  }, 300);
});
</script>)";

class HostilePageE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* candidate : {"chromium", "chromium-browser", "google-chrome"}) {
      if (runCommand(std::string("command -v ") + candidate + " >/dev/null 2>&1").status == 0) {
        chromium_ = candidate;
        break;
      }
    }
    makeDirs(dir_ / "templates");
    makeDirs(dir_ / "images");
  }

  // An image and its checksum sidecar, whose first word is the checksum as
  // the page shows it: a second hostile text, one that may hold a "/".
  void addImage(const std::string& relative, const std::string& checksum) {
    static const std::string kXzHeader("\xfd" "7zXZ\0 image", 12);
    writeFile(dir_ / ("images/" + relative), kXzHeader);
    writeFile(dir_ / ("images/" + relative + ".md5sum"), checksum + "  x.img.xz\n");
  }

  // The DOM after the reporter has run.
  std::string renderInChromium(int port) {
    std::string flags = "--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                        "--disable-component-update --disable-sync --virtual-time-budget=5000 --user-data-dir=" +
                        (dir_ / "profile");
    if (::geteuid() == 0) flags += " --no-sandbox";
    auto dom = runCommand("timeout 120 " + chromium_ + " " + flags + " --dump-dom http://127.0.0.1:" +
                          std::to_string(port) + "/ 2>/dev/null");
    EXPECT_EQ(dom.status, 0);
    return dom.output;
  }

  std::string chromium_;
  TempDir dir_;
};

TEST_F(HostilePageE2ETest, HostileNamesWhereUrlsBeginRunNothing) {
  if (chromium_.empty()) GTEST_SKIP() << "no chromium on PATH";
  // Each name, if it got through, would run script (or import a style sheet)
  // that the reporter sees.
  addImage("href/jammy/server/javascript:top.alert(1);top.document.documentElement.setAttribute('data-pwned','lower');"
           "x=top.img.xz",
           "data:text/css,html{--pwned:css}");
  addImage("onclick/jammy/server/JaVaScRiPt:top.alert(2);top.document.documentElement.setAttribute('data-pwned',"
           "'mixed');x=top.img.xz",
           "DaTa:text/css,html{--pwned:mixed}");
  addImage("formaction/noble/server/vbscript:msgbox(1).img.xz", "javascript:top.alert(3)");
  writeFile(dir_ / "templates/index.html",
            "<!DOCTYPE html><html><head><title>t</title>\n"
            "<style>{{range $b := .Boards}}{{range index $.Images $b}}@import \"{{.Checksum}}\";\n"
            "@import ' {{.Checksum}}';\n@import url(\"{{.Checksum}}\");\n{{end}}{{end}}</style>\n" +
                std::string(kReporter) +
                "</head><body>\n"
                "{{range $b := .Boards}}{{range index $.Images $b}}\n"
                "<a class=\"probe\" href=\" {{.FileName}}\">1</a>\n"
                "<a class=\"probe\" href=\"&#32;{{.FileName}}\">2</a>\n"
                "<a class=\"probe\" href='&Tab;{{.FileName}}'>3</a>\n"
                "<a class=\"probe\" href=\"&#x9;{{.FileName}}\">4</a>\n"
                "<a class=\"probe\" href=\"\n\t{{.FileName}}\">5</a>\n"
                "<a class=\"probe\" href=&#32;{{.FileName}}>6</a>\n"
                "<a href {{\"\"}}={{.FileName}}>7</a>\n"
                "<a class=\"probe\" {{.Board}}={{.FileName}}>8</a>\n"
                "<a class=\"probe\" {{.Board}}=\"{{.FileName}}\" href=\"#\">9</a>\n"
                // Not clicked: submitting the form reloads the page whatever its URL.
                "<form action=\" {{.FileName}}\"><button formaction=\"&#32;{{.FileName}}\">10</button></form>\n"
                "<iframe src=\"&#32;{{.FileName}}\"></iframe><iframe src=\" {{.FileName}}\"></iframe>\n"
                "<p style=\"background: url('{{.FileName}}')\">11</p>"
                "<p style=\"background: url(&quot; {{.Checksum}}&quot;)\">12</p>\n"
                "{{end}}{{end}}</body></html>\n");
  auto server = ServerProcess::startServing(dir_.path(), {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"});
  auto page = request(server.port(), "GET", "/");
  ASSERT_EQ(page.status, 200);
  // Every name made it into the page, filtered where a URL begins.
  EXPECT_THAT(page.body, HasSubstr("ZgotmplZ=javascript:top.alert(1)"));
  EXPECT_THAT(page.body, HasSubstr("ZgotmplZ=JaVaScRiPt:top.alert(2)"));
  EXPECT_THAT(page.body, HasSubstr("ZgotmplZ=vbscript:msgbox(1)"));
  EXPECT_THAT(page.body, HasSubstr("href=\" #ZgotmplZ\""));
  EXPECT_THAT(page.body, HasSubstr("@import \"#ZgotmplZ\""));

  const std::string dom = renderInChromium(server.port());
  EXPECT_THAT(dom, HasSubstr("data-verdict=\"dialogs=0;pwned=none;css=none;path=/;loads=1\"")) << dom;
  EXPECT_THAT(dom, Not(HasSubstr("<html data-pwned")));
  EXPECT_THAT(dom, HasSubstr("<form action=\" #ZgotmplZ\"><button formaction=\" #ZgotmplZ\">"));
}

// The same URLs written by the template itself do run: the report sees a
// dialog, a script and an imported style sheet when there are any.
TEST_F(HostilePageE2ETest, TheReportSeesWhatRuns) {
  if (chromium_.empty()) GTEST_SKIP() << "no chromium on PATH";
  writeFile(dir_ / "templates/index.html",
            "<!DOCTYPE html><html><head><title>t</title>\n"
            "<style>@import \"data:text/css,html{--pwned:control}\";</style>\n" +
                std::string(kReporter) +
                "</head><body>"
                "<a class=\"probe\" href=\" javascript:top.alert(1);"
                "top.document.documentElement.setAttribute('data-pwned','control')\">1</a>"
                "</body></html>\n");
  auto server = ServerProcess::startServing(dir_.path(), {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"});
  ASSERT_EQ(request(server.port(), "GET", "/").status, 200);
  const std::string dom = renderInChromium(server.port());
  EXPECT_THAT(dom, HasSubstr("data-verdict=\"dialogs=1;pwned=control;css=control;path=/;loads=1\"")) << dom;
}

}  // namespace
