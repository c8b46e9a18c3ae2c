// serveIndex: the template read at every request, the 500 answer and its log
// line, the catalogue snapshot, and escaping of names taken from the tree.
#include "web/index_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include "catalogue/app_state.h"
#include "htmltemplate/template.h"
#include "web/page_data.h"
#include "shell/log.h"
#include "shell/options.h"
#include "support/process.h"
#include "support/response_recorder.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::ResponseRecorder;
using testing_support::TempDir;
using testing_support::readFile;
using testing_support::writeFile;

// What serveIndex produced: the status, the fields as sent and the body.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  int statusCode() const { return status; }
};

class IndexPageTest : public testing::Test {
 public:
  void SetUp() override {
    shell::templatesPath = dir_.path() + "/templates";
    logPath_ = dir_ / "log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    shell::setLogDescriptor(logFd_);
    catalogue::appState.publish(std::make_shared<const catalogue::BoardMap>());
  }
  void TearDown() override {
    shell::setLogDescriptor(2);
    ::close(logFd_);
  }

  void setTemplate(const std::string& text) { writeFile(shell::templatesPath + "/index.html", text); }

  Answer get() {
    ResponseRecorder w;
    http::Request request;
    request.method = "GET";
    request.path = "/";
    web::serveIndex(w, request);
    return {w.status(), w.sentHeaders(), w.body()};
  }

  std::string log() const { return readFile(logPath_); }

  static catalogue::FileInfo image(std::string board, std::string release, std::string variant, std::string name) {
    catalogue::FileInfo info(std::make_shared<const catalogue::ImageGroup>(catalogue::ImageGroup{board, release, variant}),
                             "/download/x/" + name);
    info.setChecksum("abc");
    info.Count = 7;
    return info;
  }

  TempDir dir_;
  std::string logPath_;
  int logFd_ = -1;
};

TEST_F(IndexPageTest, RendersBoardsInByteOrderWithTheirImages) {
  auto map = std::make_shared<catalogue::BoardMap>();
  (*map)["SBC7"] = {image("SBC7", "Ubuntu 22.04 (Jammy)", "Server", "s.img.xz")};
  (*map)["QUBRIX-A7"] = {image("QUBRIX-A7", "Ubuntu 20.04 (Focal)", "Desktop", "a.img.xz"),
                         image("QUBRIX-A7", "Ubuntu 22.04 (Jammy)", "Server", "b.img.xz")};
  catalogue::appState.publish(map);
  setTemplate(
      "{{.Title}}|{{.PageHeader}}|{{range .Boards}}[{{.}}:{{range index $.Images .}}{{.FileName}} {{.Count}};{{end}}]{{end}}"
      "|{{range $k, $v := .Images}}{{$k}}={{len $v}} {{end}}");
  auto w = get();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "QUBRIX OS 이미지 다운로드|QUBRIX OS 이미지 다운로드|"
            "[QUBRIX-A7:a.img.xz 7;b.img.xz 7;][SBC7:s.img.xz 7;]|QUBRIX-A7=2 SBC7=1 ");
  EXPECT_FALSE(w.headers.has("Content-Type")) << "the page's type comes from sniffing";
  EXPECT_EQ(log(), "");
}

// The fields the page lends stay valid after the loop whose list handed them
// out, with the page the only holder of the snapshot but for the catalogue.
TEST_F(IndexPageTest, FieldsKeptPastTheirLoopStillRead) {
  auto map = std::make_shared<catalogue::BoardMap>();
  (*map)["BOARD-WITH-A-LONG-LABEL-ON-THE-HEAP"] = {
      image("BOARD-WITH-A-LONG-LABEL-ON-THE-HEAP", "a release name long enough for the heap", "Server", "first.img.xz"),
      image("BOARD-WITH-A-LONG-LABEL-ON-THE-HEAP", "another release name, also on the heap", "Desktop", "last.img.xz")};
  // Digests kept as bytes, whose texts the page writes for itself.
  (*map)["BOARD-WITH-A-LONG-LABEL-ON-THE-HEAP"][1].setChecksum("0123456789abcdef0123456789abcdef");
  (*map)["BOARD-WITH-A-LONG-LABEL-ON-THE-HEAP"][1].setSHA256(std::string(64, 'e'));
  catalogue::appState.publish(map);
  map.reset();
  setTemplate(
      "{{$b := \"\"}}{{$r := \"\"}}{{$c := \"\"}}{{$s := \"\"}}{{$u := \"\"}}"
      "{{range .Boards}}{{$b = .}}{{range index $.Images .}}{{$r = .Release}}{{$c = .Checksum}}{{$s = .SHA256}}"
      "{{$u = .DownloadURL}}{{end}}{{end}}"
      "{{$b}}|{{$r}}|{{$c}}|{{$s}}|{{$u}}|{{.Title}}");
  EXPECT_EQ(get().body,
            "BOARD-WITH-A-LONG-LABEL-ON-THE-HEAP|another release name, also on the heap|0123456789abcdef0123456789abcdef|" +
                std::string(64, 'e') + "|/download/x/last.img.xz|QUBRIX OS 이미지 다운로드");
}

// Size is a plain integer, also past 32 bits; ModTime is a time value in the
// local zone, printed whole by default and by a layout through Format.
TEST_F(IndexPageTest, SizeAndModTimeOfEachImage) {
  const char* savedZone = std::getenv("TZ");
  const std::string saved = savedZone ? savedZone : "";
  ::setenv("TZ", "Asia/Seoul", 1);
  ::tzset();
  auto info = image("QUBRIX-A7", "Ubuntu 22.04 (Jammy)", "Server", "a.img.xz");
  info.Size = 5'000'000'123;
  info.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(1'700'000'000'123'456'789)));
  auto map = std::make_shared<catalogue::BoardMap>();
  (*map)["QUBRIX-A7"] = {info};
  catalogue::appState.publish(map);
  setTemplate(
      "{{range .Boards}}{{range index $.Images .}}{{.Size}}|{{.ModTime}}|{{.ModTime.Format \"2006-01-02 15:04\"}}"
      "{{end}}{{end}}");
  const std::string body = get().body;
  if (savedZone) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(body,
            "5000000123|2023-11-15 07:13:20.123456789 +0900 KST|2023-11-15 07:13");
  EXPECT_EQ(log(), "");
}

TEST_F(IndexPageTest, EmptyCatalogueStillRenders) {
  setTemplate("{{if .Boards}}boards{{else}}none{{end}} {{len .Images}}");
  EXPECT_EQ(get().body, "none 0");
}

// A board that is not in the catalogue has no images: an empty list, not an error.
TEST_F(IndexPageTest, AnAbsentBoardReadsAsAnEmptyList) {
  setTemplate("{{index .Images \"NOPE\"}}|{{len (index .Images \"NOPE\")}}|"
              "{{range index .Images \"NOPE\"}}x{{else}}none{{end}}|{{.Images.NOPE}}|end");
  EXPECT_EQ(get().body, "[]|0|none||end");
}

TEST_F(IndexPageTest, MissingOrBrokenTemplateAnswers500ThenLogs) {
  struct Case {
    const char* name;
    std::function<void(IndexPageTest&)> prepare;
    const char* logged;
  } cases[] = {
      {"missing", [](IndexPageTest&) {}, "템플릿 파싱 오류: open "},
      {"directory", [](IndexPageTest&) { testing_support::makeDirs(shell::templatesPath + "/index.html"); },
       "is a directory"},
      {"syntax error", [](IndexPageTest& t) { t.setTemplate("line one\n{{if .Title}}unclosed"); },
       "템플릿 파싱 오류: template: index.html:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    shell::templatesPath = fresh.path() + "/templates";
    ::ftruncate(logFd_, 0);
    ::lseek(logFd_, 0, SEEK_SET);
    c.prepare(*this);
    auto w = get();
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "템플릿을 로드할 수 없습니다.\n");
    EXPECT_EQ(w.body.size(), 41u);
    EXPECT_EQ(w.headers.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.value("X-Content-Type-Options"), "nosniff");
    const std::string logged = log();
    EXPECT_THAT(logged, HasSubstr(c.logged));
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
  }
}

TEST_F(IndexPageTest, TemplateIsReadAgainAtEveryRequest) {
  EXPECT_EQ(get().status, 500);
  setTemplate("first");
  EXPECT_EQ(get().body, "first");
  setTemplate("second");
  EXPECT_EQ(get().body, "second");
}

TEST_F(IndexPageTest, TemplateDirectoryWithTrailingSlashOrEmpty) {
  setTemplate("ok");
  shell::templatesPath += "/";
  EXPECT_EQ(get().body, "ok");

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((shell::templatesPath).c_str()), 0);
  shell::templatesPath = "";
  EXPECT_EQ(get().body, "ok");
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(IndexPageTest, ExecutionErrorCutsThePageSilently) {
  setTemplate("before {{.NoSuchField}} after");
  for (int round = 0; round < 2; ++round) {  // rendered, then kept: cut at the same place
    SCOPED_TRACE(round);
    auto w = get();
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "before ");
  }
  EXPECT_EQ(log(), "");
}

// Counts the pieces the page arrives in; the client leaves after `accepted` of them.
class CountingClient : public ResponseRecorder {
 public:
  explicit CountingClient(std::size_t accepted) : accepted_(accepted) {}
  bool write(std::string_view data) override {
    pieces.push_back(data.size());
    if (pieces.size() > accepted_) return false;
    return ResponseRecorder::write(data);
  }
  std::vector<std::size_t> pieces;

 private:
  std::size_t accepted_;
};

std::shared_ptr<catalogue::BoardMap> manyImages(int boards, int perBoard) {
  auto map = std::make_shared<catalogue::BoardMap>();
  for (int b = 0; b < boards; ++b) {
    std::string board = "board-" + std::to_string(b);
    for (int i = 0; i < perBoard; ++i) {
      catalogue::FileInfo info(std::make_shared<const catalogue::ImageGroup>(catalogue::ImageGroup{board, "r", "v"}),
                               "/download/" + board + "/" + std::to_string(i) + ".img.xz");
      info.setChecksum("abc");
      info.Count = i;
      (*map)[board].push_back(std::move(info));
    }
  }
  return map;
}

// The page goes to the server in one write, so that a page longer than the
// server's buffer leaves as one chunk; an empty page in none at all.
TEST_F(IndexPageTest, PageIsWrittenInOnePieceAndAnEmptyPageInNone) {
  catalogue::appState.publish(manyImages(200, 20));
  setTemplate("{{range $b := .Boards}}{{range index $.Images $b}}<tr><td>{{.FileName}}</td><td>{{.Count}}</td></tr>\n{{end}}{{end}}");
  auto render = [](CountingClient& client) {
    http::Request request;
    request.method = "GET";
    request.path = "/";
    web::serveIndex(client, request);
  };
  for (int round = 0; round < 2; ++round) {  // rendered, then kept
    SCOPED_TRACE(round);
    CountingClient whole(SIZE_MAX);
    render(whole);
    EXPECT_EQ(static_cast<std::size_t>(std::count(whole.body().begin(), whole.body().end(), '\n')), 200u * 20);
    EXPECT_EQ(whole.pieces.size(), 1u);
  }
  CountingClient leaving(0);
  render(leaving);
  EXPECT_EQ(leaving.pieces.size(), 1u);

  for (const char* text : {"", "{{range .Boards}}{{end}}", "<p>small</p>", "{{.NoSuchField}}"}) {
    SCOPED_TRACE(text);
    setTemplate(text);
    CountingClient client(SIZE_MAX);
    render(client);
    EXPECT_EQ(client.pieces.size(), std::string_view(text).starts_with("<p>") ? 1u : 0u);
    EXPECT_EQ(log(), "");
  }
}

// The page as the engine renders it with no page kept: parse, then execute
// with the snapshot now published.
std::string uncachedRender(const std::string& text) {
  auto parsed = htmltemplate::Template::parse("index.html", text);
  EXPECT_TRUE(parsed.has_value());
  web::IndexPageData data{.Title = std::string(web::kPageTitle), .PageHeader = std::string(web::kPageTitle)};
  auto boards = std::make_shared<std::vector<std::string>>();
  data.Images = catalogue::appState.snapshot(*boards);
  data.Boards = std::move(boards);
  struct Sink final : htmltemplate::Output {
    bool overflow(std::string_view bytes) override {
      text.append(bytes);
      return true;
    }
    std::string text;
  } sink;
  (void)(*parsed)->execute(sink, web::pageValue(data));
  return sink.text;
}

const char* const kRowsTemplate =
    "<!DOCTYPE html><title>{{.Title}}</title>{{range $b := .Boards}}<h2>{{$b}}</h2>"
    "{{range index $.Images $b}}<a href=\"{{.DownloadURL}}\">{{.FileName}}</a> {{.Count}}\n{{end}}{{end}}";

// While the file's bytes and the snapshot stay the same the kept page is sent:
// the published map is changed behind the catalogue's back (which nothing but
// this test does) and the page does not show it. Its bytes are those of an
// uncached render, for a page of a few bytes and for one of many chunks.
TEST_F(IndexPageTest, KeptPageIsSentWhileFileAndSnapshotAreUnchanged) {
  for (int boards : {1, 300}) {
    SCOPED_TRACE(boards);
    auto map = manyImages(boards, boards == 1 ? 1 : 10);
    catalogue::appState.publish(map);
    setTemplate(kRowsTemplate);
    const std::string expected = uncachedRender(kRowsTemplate);
    EXPECT_EQ(get().body, expected);
    (*map)["board-0"][0].Count = 123456789;
    EXPECT_EQ(get().body, expected);
    EXPECT_EQ(get().body, expected);
    EXPECT_THAT(uncachedRender(kRowsTemplate), HasSubstr("123456789")) << "the change is there to be seen";
  }
  EXPECT_EQ(log(), "");
}

// Every change of what the page is made of shows on the very next request:
// an edit of the same length, a removal, a broken file, the file put back as
// it was, and a new snapshot with the same labels.
TEST_F(IndexPageTest, AnyChangeOfFileOrSnapshotRendersAfresh) {
  auto map = manyImages(3, 2);
  catalogue::appState.publish(map);
  setTemplate("A{{range .Boards}}[{{.}}]{{end}}");
  EXPECT_EQ(get().body, "A[board-0][board-1][board-2]");

  setTemplate("B{{range .Boards}}[{{.}}]{{end}}");
  EXPECT_EQ(get().body, "B[board-0][board-1][board-2]");

  ASSERT_EQ(::unlink((shell::templatesPath + "/index.html").c_str()), 0);
  auto missing = get();
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "템플릿을 로드할 수 없습니다.\n");

  setTemplate("B{{range .Boards}}[{{.}}]{{end");
  EXPECT_EQ(get().status, 500);
  EXPECT_EQ(get().status, 500) << "a broken file fails at every request";
  const std::string logged = log();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 3);

  setTemplate("B{{range .Boards}}[{{.}}]{{end}}");
  EXPECT_EQ(get().body, "B[board-0][board-1][board-2]");

  const std::string counts = "{{range $b := .Boards}}{{range index $.Images $b}}{{.Count}}{{end}}{{end}}";
  setTemplate(counts);
  EXPECT_EQ(get().body, "010101");
  auto next = std::make_shared<catalogue::BoardMap>(*map);
  (*next)["board-1"][1].Count = 9;
  catalogue::appState.publish(next);
  EXPECT_EQ(get().body, "010901");
  EXPECT_EQ(get().body, uncachedRender(counts));
}

// Names come from directory and file names an uploader chose; none of them may
// add markup, a script or a link to the page.
TEST_F(IndexPageTest, HostileNamesFromTheTreeAreEscapedInEveryContext) {
  const std::string hostile[] = {
      "<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>", "' onmouseover='alert(1)",
      "a&b", "javascript:alert(1)", "</script><script>alert(1)</script>", "\xff\xfe<b>",
  };
  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    auto map = std::make_shared<catalogue::BoardMap>();
    catalogue::FileInfo info(std::make_shared<const catalogue::ImageGroup>(catalogue::ImageGroup{name, name, name}), name,
                             name);
    info.setChecksum(name);
    info.Count = 1;
    (*map)[name] = {info};
    catalogue::appState.publish(map);
    setTemplate(
        "{{range $b := .Boards}}{{range index $.Images $b}}"
        "<p>{{.Board}}</p><a href=\"{{.DownloadURL}}\" title='{{.FileName}}' data-x={{.Checksum}}>x</a>"
        "<script>var n = {{.FileName}}; var s = \"{{.Board}}\";</script><style>p{color:{{.Checksum}}}</style>"
        "<!-- {{.Board}} -->{{end}}{{end}}");
    const std::string body = get().body;
    EXPECT_THAT(body, Not(HasSubstr("<script>alert")));
    EXPECT_THAT(body, Not(HasSubstr("<img")));
    EXPECT_THAT(body, Not(HasSubstr("<b>")));
    EXPECT_THAT(body, Not(HasSubstr("href=\"javascript:")));
    EXPECT_THAT(body, Not(HasSubstr("' onmouseover=")));
    EXPECT_THAT(body, Not(HasSubstr("\xff")));
    // The template's own markup is all there, once each.
    EXPECT_THAT(body, HasSubstr("<p>"));
    EXPECT_EQ(body.find("</script>"), body.rfind("</script>"));
    EXPECT_THAT(body, Not(HasSubstr("<!--"))) << "the template's comments stay off the page";
  }
}

}  // namespace
