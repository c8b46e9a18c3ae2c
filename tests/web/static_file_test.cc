/*
 * Drives the file responder of the download route against a real directory tree and checks the
 * complete answer: status, fields and body. For each test the fixture builds a fresh image root
 * with a secret file beside it. Its serve method makes a request from an already decoded path,
 * maps that path below the root with downloadFilePath, runs serveStaticFile and copies what the
 * recorder caught into an Answer. The tests go from whole files through ranges, conditions,
 * redirects and listings to file system errors and attempts to leave the root. The last test
 * checks the path mapping by itself.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "http/url.h"
#include "support/process.h"
#include "support/response_recorder.h"
#include "web/download.h"
#include "web/download_path.h"
#include "web/mime_types.h"
#include "web/static_file.h"

namespace web {
namespace {

using testing_support::makeDirs;
using testing_support::ResponseRecorder;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::time_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// This has to name the same instant as kModified, because tests set the one on disk and compare
// the other with the fields sent.
const std::string kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";
// The content of the files outside the root. The traversal test searches bodies for it and also
// uses its length, so it must not occur in any file below the root.
const std::string kSecret = "TOP-SECRET-7f3a9c";

using Fields = std::vector<std::pair<std::string, std::string>>;

// What a handler left in the recorder.
struct Answer {
  // These are copies, so an answer stays valid after the recorder inside serve is gone.
  int status = 0;
  http::Headers headers;
  std::string body;

  const http::Headers& sentHeaders() const { return headers; }
};

// The letters step by 7 through the alphabet (a, h, o, v, c and so on), and 7 shares no factor
// with 26, so the pattern repeats only every 26 bytes. A range that starts a byte too early or too
// late therefore gives a different body.
std::string thousandBytes() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + (i * 7) % 26));
  return s;
}

// Sets both access and modification time with zero nanoseconds. A symbolic link is changed itself,
// not its target. A failed assertion leaves only this helper, and the calling test carries on with
// the failure recorded.
void setModified(const std::string& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An image root below a temporary directory, with a secret file beside it
// that no request may ever reach.
class StaticFileTest : public ::testing::Test {
 protected:
  // Writing a file into a directory updates that directory's modification time, so the times are
  // set only after everything exists. The empty string in that list stands for the root itself. A
  // test that adds entries later moves the time of the directory it adds them to and has to set it
  // again if it matters.
  void SetUp() override {
    root_ = tmp_ / "images";
    writeFile(tmp_ / "secret.txt", kSecret);
    // Its path begins with the same characters as the root, so a check that only compares string
    // prefixes without a separator would let it through.
    writeFile(tmp_ / "images-secret", kSecret);
    writeFile(root_ + "/data.json", thousandBytes());
    // The literal is split because the hex escape would otherwise swallow the 7 that follows. It
    // holds a zero byte, so its length of 6 has to be given. With the 994 bytes of filling the
    // file has 1000.
    writeFile(root_ + "/a.img.xz", std::string("\xFD" "7zXZ\0", 6) + std::string(994, 'z'));
    writeFile(root_ + "/empty", "");
    writeFile(root_ + "/notes", "plain text here\n");
    writeFile(root_ + "/qubrixa7/bookworm.img.xz", "image");
    for (const char* p : {"/data.json", "/a.img.xz", "/notes", "/qubrixa7", ""}) setModified(root_ + p, kModified);
  }

  // The path is taken as it stands after percent-decoding, so it may hold characters such as ? or
  // # that belong to a file name. A query goes in separately and is added to the target only when
  // it is not empty.
  Answer serve(const std::string& method, const std::string& path, const Fields& fields = {},
                         const std::string& rawQuery = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawQuery = rawQuery;
    r.target = path + (rawQuery.empty() ? "" : "?" + rawQuery);
    for (const auto& [name, value] : fields) r.headers.add(name, value);
    ResponseRecorder w;
    serveStaticFile(w, r, downloadFilePath(path, root_));
    return {w.status(), w.sentHeaders(), w.body()};
  }

  // Returns its own string, so it may be called on a temporary answer. Tests that need a field to
  // be absent ask has() instead, because an empty result does not prove that.
  static std::string header(const Answer& w, std::string_view name) {
    return std::string(w.sentHeaders().value(name));
  }

  // The temporary directory holds the root as well as the secrets beside it. GoogleTest makes a
  // new fixture object for each test, so no test sees another's files.
  TempDir tmp_;
  std::string root_;
};

TEST_F(StaticFileTest, WholeFileWithItsFields) {
  auto w = serve("GET", "/download/data.json");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(header(w, "Content-Type"), "application/json");
  EXPECT_EQ(header(w, "Content-Length"), "1000");
  EXPECT_EQ(header(w, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(w, "Last-Modified"), kModifiedText);
  EXPECT_FALSE(w.sentHeaders().has("Content-Range"));
  EXPECT_EQ(w.body, thousandBytes());
}

TEST_F(StaticFileTest, TypesComeFromTheExtensionElseFromTheContent) {
  // The built-in table has no .xz, so the expected type depends on the host's MIME files. With no
  // entry there the type comes from the content, and these bytes are not text.
  std::string xz(extensionContentType(".xz"));
  EXPECT_EQ(header(serve("GET", "/download/a.img.xz"), "Content-Type"),
            xz.empty() ? "application/octet-stream" : xz);
  EXPECT_EQ(header(serve("GET", "/download/notes"), "Content-Type"), "text/plain; charset=utf-8");
  auto empty = serve("GET", "/download/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(header(empty, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(empty, "Content-Length"), "0");
  EXPECT_EQ(empty.body, "");
  // Sniffing must not eat the start of the body.
  EXPECT_EQ(serve("GET", "/download/notes").body, "plain text here\n");
}

// The fields must describe the body that GET would send, even for a multipart answer. Content-Type
// is not compared, since the boundary in it differs between any two responses.
TEST_F(StaticFileTest, HeadHasTheFieldsOfGetAndNoBody) {
  for (const Fields& fields : {Fields{}, Fields{{"Range", "bytes=0-9"}}, Fields{{"Range", "bytes=0-9,20-29"}}}) {
    auto get = serve("GET", "/download/data.json", fields);
    auto head = serve("HEAD", "/download/data.json", fields);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(header(head, "Content-Length"), header(get, "Content-Length"));
    EXPECT_EQ(header(head, "Content-Range"), header(get, "Content-Range"));
    EXPECT_EQ(header(head, "Last-Modified"), header(get, "Last-Modified"));
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(StaticFileTest, OtherMethodsAreServedAsGet) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    auto w = serve(method, "/download/data.json");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, thousandBytes());
  }
}

TEST_F(StaticFileTest, SingleRanges) {
  struct Case {
    std::string range;
    std::string contentRange;
    std::int64_t start, length;
  };
  // An end past the file is cut back to the last byte: 990-2000 leaves 990 to 999, which is 10
  // bytes. A suffix longer than the file means all of it. In 0-9,1000-2000 the second range starts
  // beyond byte 999 and is dropped, and the one left is sent plainly, not as multipart.
  const std::vector<Case> cases = {
      {"bytes=0-99", "bytes 0-99/1000", 0, 100},
      {"bytes=-5000", "bytes 0-999/1000", 0, 1000},  // never multipart, even for the whole file
      {"bytes=990-2000", "bytes 990-999/1000", 990, 10},
      {"bytes=0-9,1000-2000", "bytes 0-9/1000", 0, 10},
      {"bytes=-1", "bytes 999-999/1000", 999, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto w = serve("GET", "/download/data.json", {{"Range", c.range}});
    EXPECT_EQ(w.status, 206);
    EXPECT_EQ(header(w, "Content-Range"), c.contentRange);
    EXPECT_EQ(header(w, "Content-Length"), std::to_string(c.length));
    EXPECT_EQ(header(w, "Content-Type"), "application/json");
    EXPECT_EQ(w.body, thousandBytes().substr(c.start, c.length));
  }
}

TEST_F(StaticFileTest, RefusedRanges) {
  struct Case {
    std::string range;
    std::string body;
    std::string contentRange;
  };
  // There are two kinds of refusal. A well-formed range that touches no byte gets a Content-Range
  // with the real size, so that the client can ask again. A malformed one gets none. One malformed
  // range spoils the whole field, as the last case shows, and the unit must be spelled in lower
  // case.
  const std::vector<Case> cases = {
      {"bytes=1000-", "invalid range: failed to overlap\n", "bytes */1000"},
      {"bytes=-0", "invalid range: failed to overlap\n", "bytes */1000"},
      {"bytes=5-3", "invalid range\n", ""},
      {"bytes=5", "invalid range\n", ""},
      {"Bytes=0-9", "invalid range\n", ""},
      {"items=0-9", "invalid range\n", ""},
      {"bytes=1000-,5-3", "invalid range\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto w = serve("GET", "/download/data.json", {{"Range", c.range}});
    EXPECT_EQ(w.status, 416);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(header(w, "Content-Range"), c.contentRange);
    EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
    // A refusal keeps Last-Modified but must not carry the fields that describe the file's bytes,
    // since its body is the error text.
    EXPECT_EQ(header(w, "Last-Modified"), kModifiedText);
    EXPECT_FALSE(w.sentHeaders().has("Accept-Ranges"));
    EXPECT_FALSE(w.sentHeaders().has("Content-Length"));
  }
  // In an empty file even offset 0 lies past the end, so no open-ended range can be met.
  auto empty = serve("GET", "/download/empty", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(header(empty, "Content-Range"), "bytes */0");
}

TEST_F(StaticFileTest, RangesThatSumPastTheSizeOrLeaveNothingGetTheWholeFile) {
  // The first field asks for 1000 + 1000 bytes and the second for 600 + 600 + 1 = 1201, both more
  // than the 1000 in the file, so the range is ignored. The last two fields name no range at all.
  for (const char* range : {"bytes=0-,0-", "bytes=0-599,400-999,0-0", "bytes=", "bytes=,,"}) {
    SCOPED_TRACE(range);
    auto w = serve("GET", "/download/data.json", {{"Range", range}});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(header(w, "Content-Length"), "1000");
    EXPECT_EQ(w.body, thousandBytes());
  }
  // A total equal to the size is served as ranges.
  EXPECT_EQ(serve("GET", "/download/data.json", {{"Range", "bytes=0-499,500-999"}}).status, 206);
}

TEST_F(StaticFileTest, MultipartBodyByteForByte) {
  // The parts must come back in the order asked for, and 0-9 and 5-14 must not be merged although
  // they overlap. Together they make 30 bytes, well below the file size.
  auto w = serve("GET", "/download/data.json", {{"Range", "bytes=20-29,0-9,5-14"}});
  ASSERT_EQ(w.status, 206);
  const std::string type = header(w, "Content-Type");
  // The match keeps iterators into the matched string, so type has to be a named string that
  // outlives it.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})"))) << type;
  const std::string b = m[1];
  const std::string file = thousandBytes();
  // The first delimiter has no line break before it, while each later one does, and that break
  // belongs to the delimiter, not to the data. The closing delimiter ends in two more dashes.
  const std::string expected = "--" + b + "\r\nContent-Range: bytes 20-29/1000\r\nContent-Type: application/json\r\n\r\n" +
                               file.substr(20, 10) + "\r\n--" + b +
                               "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: application/json\r\n\r\n" +
                               file.substr(0, 10) + "\r\n--" + b +
                               "\r\nContent-Range: bytes 5-14/1000\r\nContent-Type: application/json\r\n\r\n" +
                               file.substr(5, 10) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(w.body, expected);
  // The length counts the delimiters and part headers too, not just the 30 bytes of data.
  EXPECT_EQ(header(w, "Content-Length"), std::to_string(expected.size()));
  EXPECT_FALSE(w.sentHeaders().has("Content-Range"));
  // A new boundary for every response.
  auto again = serve("GET", "/download/data.json", {{"Range", "bytes=20-29,0-9"}});
  EXPECT_NE(header(again, "Content-Type"), type);
}

TEST_F(StaticFileTest, ConditionalAnswers) {
  struct Case {
    std::string name;
    std::string method;
    Fields fields;
    int status;
  };
  // If-Range only decides whether Range is looked at. When it does not match, the range is dropped
  // before it is read, so bytes=5-3 gives a 200 here where it would be a 416 without If-Range.
  const std::vector<Case> cases = {
      {"If-Modified-Since equal", "GET", {{"If-Modified-Since", kModifiedText}}, 304},
      {"If-Modified-Since on POST is ignored", "POST", {{"If-Modified-Since", kModifiedText}}, 200},
      {"If-None-Match star GET", "GET", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match star POST", "POST", {{"If-None-Match", "*"}}, 412},
      {"If-Match tag", "GET", {{"If-Match", "\"v1\""}}, 412},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200},
      {"If-Unmodified-Since before", "GET", {{"If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 412},
      {"If-Range equal keeps the range", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kModifiedText}}, 206},
      {"If-Range tag drops the range", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, 200},
      {"If-Range other date drops the range", "GET",
       {{"Range", "bytes=0-9"}, {"If-Range", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 200},
      {"If-Range drops even a bad range", "GET", {{"Range", "bytes=5-3"}, {"If-Range", "\"v1\""}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = serve(c.method, "/download/data.json", c.fields);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(header(w, "Last-Modified"), kModifiedText);
    // Both of these statuses end the answer without content, so the fields describing content must
    // be missing too, while Last-Modified is still sent.
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.sentHeaders().has("Content-Type"));
      EXPECT_FALSE(w.sentHeaders().has("Content-Length"));
    }
  }
}

// A file time of zero means unknown. Were it taken as a date, the request would match it exactly
// and be answered with 304.
TEST_F(StaticFileTest, EpochModificationTimeSendsNoLastModifiedAndIgnoresDates) {
  setModified(root_ + "/data.json", 0);
  auto w = serve("GET", "/download/data.json", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.sentHeaders().has("Last-Modified"));
  EXPECT_EQ(w.body.size(), 1000u);
}

TEST_F(StaticFileTest, DirectoryRedirectsToItsSlashForm) {
  struct Case {
    std::string path, query, location;
  };
  makeDirs(root_ + "/odd?#% name");
  makeDirs(root_ + "/x:y");
  // The location is relative: qubrixa7/ resolved against /download/qubrixa7 gives
  // /download/qubrixa7/. Characters that would end the path are percent-encoded, and the query is
  // carried over after the slash. A name with a colon gets a leading ./ so that x is not taken for
  // a scheme.
  const std::vector<Case> cases = {
      {"/download/qubrixa7", "", "qubrixa7/"},
      {"/download/qubrixa7", "a=1", "qubrixa7/?a=1"},
      {"/download/odd?#% name", "", "odd%3F%23%25%20name/"},
      {"/download/x:y", "", "./x:y/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = serve("GET", c.path, {}, c.query);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(header(w, "Location"), c.location);
    EXPECT_EQ(w.body, "");
  }
}

// The redirect follows from the path alone, so the missing directory gets it as well. It leads to
// the directory's own address, where the index file is served if there is one, and it keeps the
// query.
TEST_F(StaticFileTest, IndexHtmlPathsRedirectWhetherOrNotTheFileExists) {
  writeFile(root_ + "/qubrixa7/index.html", "<p>hi</p>");
  for (const char* path : {"/download/qubrixa7/index.html", "/download/nowhere/index.html"}) {
    SCOPED_TRACE(path);
    auto w = serve("GET", path);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(header(w, "Location"), "./");
    EXPECT_EQ(header(serve("GET", path, {}, "q=1"), "Location"), "./?q=1");
  }
}

TEST_F(StaticFileTest, DirectoryIndexHtmlIsServedInPlaceOfTheListing) {
  writeFile(root_ + "/index.html", "<p>root</p>");
  auto w = serve("GET", "/download/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(w, "Content-Length"), "11");
  EXPECT_EQ(w.body, "<p>root</p>");
  // An index.html that is a directory has no content to stand in with.
  makeDirs(root_ + "/qubrixa7/index.html");
  // The index.html here is a directory, so the answer falls back to the listing, which shows it
  // like any other entry.
  auto listing = serve("GET", "/download/qubrixa7/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, ::testing::HasSubstr("<a href=\"index.html/\">index.html/</a>"));
}

TEST_F(StaticFileTest, ListingOfADirectory) {
  const std::string dir = root_ + "/list";
  writeFile(dir + "/b.img.xz", "x");
  makeDirs(dir + "/A dir");
  writeFile(dir + "/a&b", "x");
  writeFile(dir + "/x:y", "x");
  ASSERT_EQ(::symlink("A dir", (dir + "/link").c_str()), 0);
  // Has to come after the last entry is made, because each new entry resets the directory's
  // modification time.
  setModified(dir, kModified);

  // A listing ignores both fields. For a plain file the star alone would have given a 304, and the
  // range a partial answer.
  auto w = serve("GET", "/download/list/", {{"Range", "bytes=0-3"}, {"If-None-Match", "*"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(w, "Last-Modified"), kModifiedText);
  EXPECT_FALSE(w.sentHeaders().has("Content-Range"));
  EXPECT_EQ(w.body,
            "<pre>\n<a href=\"A%20dir/\">A dir/</a>\n<a href=\"a&b\">a&amp;b</a>\n"
            "<a href=\"b.img.xz\">b.img.xz</a>\n<a href=\"link\">link</a>\n<a href=\"./x:y\">x:y</a>\n</pre>\n");

  // If-Modified-Since is the one condition a listing answers, and only for GET and HEAD. Unlike
  // the 304 for a file, this one carries no Last-Modified.
  auto notModified = serve("GET", "/download/list/", {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_FALSE(notModified.sentHeaders().has("Last-Modified"));
  EXPECT_EQ(notModified.body, "");
  EXPECT_EQ(serve("POST", "/download/list/", {{"If-Modified-Since", kModifiedText}}).status, 200);
  EXPECT_EQ(serve("GET", "/download/list/", {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}).status,
            200);
}

// The path mapping removes the trailing slash, so the responder opens the plain file, and no
// redirect to the form without the slash is sent.
TEST_F(StaticFileTest, AFileWithATrailingSlashIsTheFile) {
  auto w = serve("GET", "/download/data.json/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, thousandBytes());
}

TEST_F(StaticFileTest, LinksInsideTheTreeAreFollowed) {
  // The link targets are relative, so they are resolved from the directory that holds the links,
  // which here is the root.
  ASSERT_EQ(::symlink("data.json", (root_ + "/alias.json").c_str()), 0);
  ASSERT_EQ(::symlink("qubrixa7", (root_ + "/latest").c_str()), 0);
  EXPECT_EQ(serve("GET", "/download/alias.json").body, thousandBytes());
  auto dir = serve("GET", "/download/latest/");
  EXPECT_EQ(dir.status, 200);
  EXPECT_THAT(dir.body, ::testing::HasSubstr("bookworm.img.xz"));
}

TEST_F(StaticFileTest, FileSystemFailuresMapToStatuses) {
  // A link that points to itself can never be resolved, and opening it fails with ELOOP.
  ASSERT_EQ(::symlink("loop", (root_ + "/loop").c_str()), 0);
  // Special files are missing files; none of them is ever opened to block.
  ASSERT_EQ(::mkfifo((root_ + "/fifo.img.xz").c_str(), 0644), 0);
  // The link itself is an ordinary one, but it leads to a device. The decision must therefore rest
  // on what the path leads to, or the answer would never end.
  ASSERT_EQ(::symlink("/dev/zero", (root_ + "/zero").c_str()), 0);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Paths with a .. segment are refused as a whole, even /download/a/.. which would stay inside
  // the root, and a backslash counts as a separator in this check. The 300-letter name exceeds the
  // 255 bytes that Linux file systems commonly allow for one name.
  const std::vector<Case> cases = {
      {"/download/missing.img.xz", 404, "404 page not found\n"},
      {"/download/a.img.xz/more", 404, "404 page not found\n"},  // ENOTDIR
      {"/download/fifo.img.xz", 404, "404 page not found\n"},
      {"/download/zero", 404, "404 page not found\n"},
      {"/download/loop", 500, "500 Internal Server Error\n"},    // ELOOP
      {"/download/" + std::string(300, 'n'), 500, "500 Internal Server Error\n"},  // ENAMETOOLONG
      {"/download/a\\..\\b", 400, "invalid URL path\n"},
      {"/download/../secret.txt", 400, "invalid URL path\n"},
      {"/download/a/..", 400, "invalid URL path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = serve("GET", c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
  }
}

// Permissions do not bind root, so as root the requests are served from a
// child that has dropped to an unprivileged user.
TEST_F(StaticFileTest, UnreadableFileIsForbidden) {
  // The unprivileged user has to be able to pass through both directories and read notes.
  // Otherwise the 403 for data.json could come from the tree around it.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/notes").c_str(), 0644), 0);
  // With no permission bits at all, the file is closed to its owner too, so the test also works
  // when it is not run as root.
  ASSERT_EQ(::chmod((root_ + "/data.json").c_str(), 0), 0);
  constexpr uid_t kNobody = 65534;
  // Dropping privileges cannot be undone, so it happens in a child process. Assertions recorded
  // there would be lost to the parent, so each failure has its own exit code. The child leaves
  // through _exit, which skips destructors and exit handlers and so keeps it from cleaning up the
  // directory the parent still uses.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: groups can be changed only while still root, so setuid has to come last.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(10);
    auto readable = serve("GET", "/download/notes");
    if (readable.status != 200) ::_exit(11);  // the tree itself must be reachable
    auto w = serve("GET", "/download/data.json");
    if (w.status != 403) ::_exit(12);
    if (w.body != "403 Forbidden\n") ::_exit(13);
    // It names a file all the same, so the download route counts it.
    http::Request r;
    r.method = "GET";
    r.path = "/download/data.json";
    if (!openTarget(r, downloadFilePath(r.path, root_)).namesSomething()) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges, 11: readable file refused, "
                                       "12: wrong status, 13: wrong body, 14: not taken as existing";
}

// Request targets as a client may send them; each is decoded as the server
// decodes the path, and none may return a byte of the file beside the root.
TEST_F(StaticFileTest, TraversalAttemptsNeverLeaveTheRoot) {
  // The targets hide the dots and slashes in several ways: percent escapes in either case,
  // backslashes, zero bytes, overlong UTF-8 forms of the dot and slash, and double encoding, which
  // a single decoding turns into a literal %2e. Others use very long paths or thousands of
  // segments. Targets without any .. are here too, such as a doubled slash that might be taken for
  // an absolute path.
  const std::vector<std::string> targets = {
      "/download/..", "/download/../secret.txt", "/download/%2e%2e/secret.txt", "/download/%2E%2E/secret.txt",
      "/download/..%2fsecret.txt", "/download/%2f../secret.txt", "/download/%2f..%2fsecret.txt",
      "/download/.%2e/secret.txt", "/download/..\\secret.txt", "/download/..%5csecret.txt",
      "/download/%5c..%5csecret.txt", "/download/qubrixa7/../../secret.txt", "/download//../secret.txt",
      "/download/%2F%2F..%2F%2Fsecret.txt", "/download/....//secret.txt", "/download/..;/secret.txt",
      "/download/../images-secret", "/download/%00../secret.txt", "/download/..%00/secret.txt",
      "/download/data.json%00/../../secret.txt", "/download/%c0%ae%c0%ae/secret.txt",
      "/download/%c0%ae%c0%ae%c0%afsecret.txt", "/download/%e0%80%ae%e0%80%ae/secret.txt",
      "/download/%c0%2e%c0%2e/secret.txt", "/download/%252e%252e/secret.txt",
      "/download/" + std::string(5000, 'a') + "/../../secret.txt",
      "/download/" + [] { std::string s; for (int i = 0; i < 2000; ++i) s += "../"; return s; }() + "secret.txt",
      "/download/" + [] { std::string s; for (int i = 0; i < 2000; ++i) s += "./"; return s; }() + "../secret.txt",
      "/download/\\..\\..\\secret.txt", "/download/%5C..%5C..%5Csecret.txt", "/download/.../secret.txt",
      "/download/~/../secret.txt", "/download//secret.txt", "/download/%2fsecret.txt",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target.substr(0, 120));
    // A target that cannot be decoded is tried as it stands, so every entry reaches the responder
    // in some form.
    const std::string path = http::percentDecode(target).value_or(target);
    for (const char* method : {"GET", "HEAD", "POST"}) {
      for (const Fields& fields : {Fields{}, Fields{{"Range", "bytes=0-"}}}) {
        auto w = serve(method, path, fields);
        EXPECT_EQ(w.body.find(kSecret), std::string::npos);
        // With the added range an existing file would be answered with 206, so this status would
        // show that some file was reached.
        EXPECT_NE(w.status, 206);
        if (w.status == 200) {
          // An answer to HEAD has no body to search, so the length could still give the file away.
          // The test is on the digits: the length is 17, and a Content-Length that contains 17
          // anywhere counts as a failure.
          EXPECT_EQ(header(w, "Content-Length").find(std::to_string(kSecret.size())), std::string::npos);
        }
      }
    }
  }
}

TEST(DownloadFilePathTest, PrefixStrippedAndJoinedBelowTheRoot) {
  // Doubled slashes and single dots vanish, so /download//etc/passwd stays below the root and does
  // not become an absolute path. A path without the prefix is joined whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/download/", "root"},
      {"/download/qubrixa7/", "root/qubrixa7"},
      {"/download/a//b/./c", "root/a/b/c"},
      {"/download//etc/passwd", "root/etc/passwd"},
      {"/elsewhere", "root/elsewhere"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(downloadFilePath(path, "root"), expected);
  }
  // A root that already ends in a slash must not lead to a doubled one.
  EXPECT_EQ(downloadFilePath("/download/x", "/srv/images/"), "/srv/images/x");
}

}  // namespace
}  // namespace web
