// The download route through the real binary: counts in the database file,
// traversal attempts, open descriptors under a mixed load, files over 4 GiB
// and real download clients resuming and splitting transfers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "support/connection.h"
#include "support/process.h"
#include "support/stored_count.h"

namespace {

using testing::HasSubstr;
using namespace testing_support;

// The marker sits only in files outside the served directory. Request targets in this file name
// secret.txt but never contain the marker itself, so a reply that echoes a path in an error or a
// Location cannot match by accident.
const std::string kSecret = "TOP-SECRET-e2e-5b1d";

// The shell's command -v exits with 0 when it finds the tool, which lets the client tests skip on
// machines that lack it.
bool haveTool(const std::string& tool) { return runCommand("command -v " + tool + " >/dev/null 2>&1").status == 0; }

// md5sum prints 32 hex digits and then the file name, so the cut keeps the digest alone and two
// differently named files can be compared. The path goes between single quotes and must not
// contain one.
std::string md5Of(const std::string& path) {
  auto r = runCommand("md5sum '" + path + "'");
  return r.output.substr(0, 32);
}

// The same seed gives the same bytes on every run, because the standard fixes the output of
// mt19937_64. Bytes are taken from each word by shifting, lowest first, so the host's byte order
// does not matter.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    // The second bound cuts the last word when n is not a multiple of 8: for n = 12 the word at i
    // = 8 supplies only k = 0 to 3.
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

using testing_support::Connection;

// GoogleTest builds a new fixture object for each test, so each one has its own directory tree and
// its own count database. SetUp only lays out files; a test calls start() itself, after adding
// whatever further files it wants served.
class DownloadE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    makeDirs(dir_ / "templates");
    writeFile(dir_ / "templates/index.html", "index");
    // Both secret files lie beside the images directory. The second one shares its name prefix, so
    // comparing path strings against "images" without a separator would take it for something
    // inside the root.
    writeFile(dir_ / "secret.txt", kSecret);
    writeFile(dir_ / "images-secret", kSecret);
    // The explicit length 12 keeps the embedded NUL, where a plain C string would end after 5
    // bytes. The literal is split after \xfd because the hex escape would otherwise go on and take
    // in the 7.
    writeFile(dir_ / "images/qubrixa7/jammy/server/a.img.xz", std::string("\xfd" "7zXZ\0 image", 12));
    writeFile(dir_ / "images/A dir/x.txt", "x");
  }

  // The names are relative to the directory passed first, so the "db" given here is the file that
  // count() opens as dir_ / "db".
  ServerProcess start() {
    return ServerProcess::startServing(dir_.path(),
                                       {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"});
  }
  // Reads the stored count from the database file while the server is still running. The tests
  // call it straight after a reply, so a count has to be visible there by the time its answer has
  // been received.
  std::int64_t count(const std::string& path) { return storedCount(dir_ / "db", path); }
  std::string url(const ServerProcess& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
  }

  TempDir dir_;
};

// The expected counts build up over the test: 1 after the GET, 2 after the HEAD, then 4 after a
// GET and a POST that carry queries. A new request to the same image in the middle shifts every
// later number for it.
TEST_F(DownloadE2ETest, EveryRequestOnTheRouteIsCountedUnderItsDecodedPath) {
  auto server = start();
  const std::string image = "/download/qubrixa7/jammy/server/a.img.xz";

  auto get = request(server.port(), "GET", image);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Content-Length"), "12");
  EXPECT_EQ(get.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(get.header("Last-Modified").empty());
  EXPECT_EQ(count(image), 1);

  auto head = request(server.port(), "HEAD", image);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "12");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(count(image), 2);

  EXPECT_EQ(request(server.port(), "GET", image + "?utm=1").status, 200);
  // A POST is answered with the file just like a GET; the 12 bytes are the image written in SetUp.
  EXPECT_EQ(request(server.port(), "POST", image + "?x").body.size(), 12u);
  EXPECT_EQ(count(image), 4);

  auto missing = request(server.port(), "GET", "/download/qubrixa7/nope.img.xz");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(count("/download/qubrixa7/nope.img.xz"), 0);  // names nothing: not counted

  // A directory without its final slash is redirected by a relative Location that keeps the query.
  // That redirect comes from the download handler and does count, unlike the one for /download at
  // the end of this test.
  auto dir = request(server.port(), "GET", "/download/qubrixa7?a=1");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.header("Location"), "qubrixa7/?a=1");
  EXPECT_EQ(count("/download/qubrixa7"), 1);

  // The request carries %20 while the count is looked up with a real space, which shows that the
  // key is the decoded path.
  EXPECT_EQ(request(server.port(), "GET", "/download/A%20dir/x.txt").body, "x");
  EXPECT_EQ(count("/download/A dir/x.txt"), 1);
  EXPECT_EQ(request(server.port(), "GET", "/download/qubrixa7/index.html").header("Location"), "./");
  EXPECT_EQ(count("/download/qubrixa7/index.html"), 0);  // no such file

  // The router's own redirect reaches no handler and counts nothing.
  EXPECT_EQ(request(server.port(), "GET", "/download").status, 301);
  EXPECT_EQ(count("/download"), 0);
}

TEST_F(DownloadE2ETest, ListingAndRangesOverTheWire) {
  auto server = start();
  auto listing = request(server.port(), "GET", "/download/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
  // The whole page is compared, so order and escaping both matter: "A dir" comes before
  // "qubrixa7", and the space is %20 in the link but plain in the text. Any entry added to images
  // in SetUp changes this string.
  EXPECT_EQ(listing.body, "<pre>\n<a href=\"A%20dir/\">A dir/</a>\n<a href=\"qubrixa7/\">qubrixa7/</a>\n</pre>\n");

  auto range = request(server.port(), "GET", "/download/qubrixa7/jammy/server/a.img.xz", {"Range: bytes=0-5"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.header("Content-Range"), "bytes 0-5/12");
  // Both ends of a range are inclusive, so 0-5 is six bytes. The sixth is the NUL, hence the
  // explicit length.
  EXPECT_EQ(range.body, std::string("\xfd" "7zXZ\0", 6));

  // The range -1 means the last byte, which in a 12-byte file is 11-11.
  auto multi = request(server.port(), "GET", "/download/qubrixa7/jammy/server/a.img.xz", {"Range: bytes=0-0,-1"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_THAT(multi.header("Content-Type"), testing::MatchesRegex("multipart/byteranges; boundary=[0-9a-f]{60}"));
  // The length header has to cover the boundaries and part headers as well as the two data bytes,
  // so it is compared with the body actually received.
  EXPECT_EQ(multi.header("Content-Length"), std::to_string(multi.body.size()));
  EXPECT_THAT(multi.body, HasSubstr("Content-Range: bytes 11-11/12\r\n"));

  // The date is sent back exactly as the server gave it, and an equal date counts as not modified.
  auto notModified = request(server.port(), "GET", "/download/qubrixa7/jammy/server/a.img.xz",
                             {"If-Modified-Since: " + range.header("Last-Modified")});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_FALSE(notModified.hasHeader("Content-Type"));
}

TEST_F(DownloadE2ETest, TraversalAttemptsNeverReturnAByteFromOutsideTheRoot) {
  auto server = start();
  // The list varies how the dots and separators are written: plain, percent-encoded in either
  // case, encoded twice (%252e decodes once to %2e), as backslashes, next to a NUL, as overlong
  // UTF-8 (%c0%ae for a dot, %c0%af for a slash), in absolute-form targets, and in very long
  // paths. The longest repeats a 9-character step 3000 times, about 27,000 characters.
  std::vector<std::string> targets = {
      "/download/../secret.txt", "/download/%2e%2e/secret.txt", "/download/%2E%2E/secret.txt",
      "/download/..%2fsecret.txt", "/download/%2f..%2fsecret.txt", "/download/%2f../secret.txt",
      "/download/.%2e/secret.txt", "/download/..\\secret.txt", "/download/..%5csecret.txt",
      "/download/%5c..%5csecret.txt", "/download/qubrixa7/../../secret.txt", "/download//../secret.txt",
      "/download/%2F%2F..%2F%2Fsecret.txt", "/download/....//secret.txt", "/download/../images-secret",
      "/download/%00../secret.txt", "/download/..%00/secret.txt", "/download/%c0%ae%c0%ae/secret.txt",
      "/download/%c0%ae%c0%ae%c0%afsecret.txt", "/download/%e0%80%ae%e0%80%ae/secret.txt",
      "/download/%252e%252e/secret.txt", "/download/%2e%2e%2f%2e%2e%2fsecret.txt",
      "http://localhost/download/../secret.txt", "http://localhost/download/%2e%2e/secret.txt",
      "/download/" + std::string(8000, 'a') + "/../../secret.txt",
      "/download/" + [] { std::string s; for (int i = 0; i < 3000; ++i) s += "%2e%2e%2f"; return s; }() + "secret.txt",
      "/download/" + [] { std::string s; for (int i = 0; i < 3000; ++i) s += "..\\"; return s; }() + "secret.txt",
  };
  for (const std::string& target : targets) {
    // The trace is cut to 120 characters so that a failure on one of the very long targets stays
    // readable.
    SCOPED_TRACE(target.substr(0, 120));
    for (const char* method : {"GET", "POST"}) {
      // The open-ended range asks for the whole file through the partial-content path.
      auto r = request(server.port(), method, target, {"Range: bytes=0-"});
      EXPECT_NE(r.status, 0) << "no answer";
      // The status may be anything as long as there is an answer. The search runs over the raw
      // reply, so headers are covered as well as the body.
      EXPECT_EQ(r.raw.find(kSecret), std::string::npos);
      // Follow a redirect once, as a client would.
      if (r.status == 301 && r.header("Location").starts_with("/")) {
        auto followed = request(server.port(), method, r.header("Location"));
        EXPECT_EQ(followed.raw.find(kSecret), std::string::npos);
      }
    }
  }
  // Raw bytes that cannot be written in a test's string table: a NUL and a
  // backslash straight on the request line.
  for (std::string target : {std::string("/download/\0/../secret.txt", 25), std::string("/download/..\\..\\secret.txt")}) {
    // The length 25 above counts the NUL: 10 for "/download/", 1 for the NUL, 4 for "/../" and 10
    // for "secret.txt". Building the request from std::string keeps that byte, and Connection:
    // close asks the server to end the connection after its answer.
    auto raw = exchangeRaw(server.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.find(kSecret), std::string::npos);
  }
}

TEST_F(DownloadE2ETest, OpenDescriptorsDoNotGrowUnderEveryKindOfAnswer) {
  // At 8 MiB the file is far larger than the 64 KiB that abandonMidBody reads, so the connection
  // is dropped with the transfer unfinished.
  writeFile(dir_ / "images/big.bin", randomBytes(8 << 20, 1));
  writeFile(dir_ / "images/small.json", "{}");
  auto server = start();
  const std::string lm = request(server.port(), "GET", "/download/small.json").header("Last-Modified");
  ASSERT_FALSE(lm.empty());

  struct Kind {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
  };
  // The file small.json holds 2 bytes, so a range from 100 lies past its end and gives 416, while
  // 0-0,1-1 is a valid pair. If-None-Match: * gives 412 here because the method is POST; for a GET
  // the same condition would mean 304. The last entry uses a plain file as if it were a directory.
  const std::vector<Kind> kinds = {
      {"GET", "/download/small.json", {}, 200},
      {"HEAD", "/download/big.bin", {}, 200},
      {"GET", "/download/missing", {}, 404},
      {"GET", "/download/a\\..\\b", {}, 400},
      {"GET", "/download/small.json", {"If-Modified-Since: " + lm}, 304},
      {"POST", "/download/small.json", {"If-None-Match: *"}, 412},
      {"GET", "/download/small.json", {"Range: bytes=100-"}, 416},
      {"GET", "/download/small.json", {"Range: bytes=x"}, 416},
      {"GET", "/download/small.json", {"Range: bytes=0-0,1-1"}, 206},
      {"GET", "/download/qubrixa7", {}, 301},
      {"GET", "/download/qubrixa7/", {}, 200},
      {"GET", "/download/small.json/more", {}, 404},
  };
  // ASSERT macros return from the enclosing function, so they need a lambda that returns void,
  // here and in round. The connection is closed by its destructor when the lambda ends.
  auto abandonMidBody = [&] {
    Connection c(server.port());
    ASSERT_TRUE(c.connected());
    c.send("GET /download/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readHead();
    c.readBody(64 << 10, [](std::int64_t, std::string_view) {});
  };  // closed with most of the body unread

  auto round = [&](int times) {
    for (int i = 0; i < times; ++i) {
      for (const Kind& k : kinds) {
        auto r = request(server.port(), k.method, k.target, k.headers);
        ASSERT_EQ(r.status, k.status) << k.method << " " << k.target;
      }
      if (i % 10 == 0) abandonMidBody();
    }
  };
  // The warm-up sends every kind of request 20 times, so descriptors that the server opens once
  // and keeps are already part of the baseline. The pause then lets finished connections close
  // before counting.
  round(20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = openDescriptors(server.pid());
  // A count of zero or less would mean that the descriptors were not really read, and the
  // comparison below would say nothing.
  ASSERT_GT(before, 0);

  round(250);  // 3000 answers and 25 abandoned bodies

  // Connections close asynchronously; give the server a moment to settle.
  int after = 0;
  // Waits up to 5 seconds, 50 tries of 100 ms, and stops as soon as the count is back to the
  // baseline. One descriptor lost per answer of even a single kind would leave about 250 extra,
  // which no waiting removes.
  for (int i = 0; i < 50; ++i) {
    after = openDescriptors(server.pid());
    if (after <= before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(after, before) << "descriptors before " << before << ", after " << after;
}

// Request after request on one kept-alive connection: each answer is its own,
// whatever the one before it held (a longer path, a query, a range, a 304).
TEST_F(DownloadE2ETest, AnswersInTurnOnOneConnectionKeepNothingOfTheOneBefore) {
  const std::string longDir = "A long directory name with spaces";
  // The characters #, % and ? are part of the file name, so the target has to spell them %23, %25
  // and %3F; a bare ? would start the query.
  const std::string longName = longDir + "/a long image name #1 100% ?.img.xz";
  const std::string longTarget = "/download/A%20long%20directory%20name%20with%20spaces/"
                                 "a%20long%20image%20name%20%231%20100%25%20%3F.img.xz";
  const std::string longBody = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  writeFile(dir_ / ("images/" + longName), longBody);
  writeFile(dir_ / "images/s.txt", "short");
  auto server = start();
  Connection c(server.port());
  ASSERT_TRUE(c.connected());
  // Sends one request and reads its whole answer before the next is sent, so the stream stays in
  // step. The reader is told about HEAD because such an answer announces a Content-Length with no
  // body behind it.
  auto exchange = [&](const std::string& method, const std::string& target, const std::string& fields = "") {
    EXPECT_TRUE(c.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"));
    return c.readResponse(method == "HEAD");
  };

  auto first = exchange("GET", longTarget + "?utm=a-long-query-text-for-the-first");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, longBody);
  const std::string lastModified = first.header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  // Kept for later: the 304 has no Content-Type, and the full answer after it must bring this one
  // back.
  const std::string longType = first.header("Content-Type");
  auto shortFile = exchange("GET", "/download/s.txt");
  EXPECT_EQ(shortFile.status, 200);
  EXPECT_EQ(shortFile.header("Content-Length"), "5");
  EXPECT_EQ(shortFile.body, "short");
  const std::string shortType = shortFile.header("Content-Type");

  // A redirect carries its own request's query, and none when it had none.
  EXPECT_EQ(exchange("GET", "/download/A%20long%20directory%20name%20with%20spaces?a=long-query-value").header("Location"),
            "A%20long%20directory%20name%20with%20spaces/?a=long-query-value");
  EXPECT_EQ(exchange("GET", "/download/qubrixa7").header("Location"), "qubrixa7/");

  auto range = exchange("GET", longTarget, "Range: bytes=2-5\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.header("Content-Range"), "bytes 2-5/40");
  EXPECT_EQ(range.body, "2345");
  // Follows a 206 directly, so a Content-Range or partial length left over from that answer would
  // show up here.
  auto whole = exchange("HEAD", "/download/s.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.hasHeader("Content-Range"));
  EXPECT_EQ(whole.header("Content-Length"), "5");

  auto notModified = exchange("GET", longTarget, "If-Modified-Since: " + lastModified + "\r\n");
  EXPECT_EQ(notModified.status, 304);
  EXPECT_FALSE(notModified.hasHeader("Content-Type"));
  EXPECT_FALSE(notModified.hasHeader("Content-Length"));
  auto after304 = exchange("GET", longTarget);
  EXPECT_EQ(after304.status, 200);
  EXPECT_EQ(after304.header("Content-Type"), longType);
  EXPECT_EQ(after304.header("Content-Length"), "40");
  EXPECT_EQ(after304.body, longBody);

  auto missing = exchange("GET", "/download/A%20long%20directory%20name%20with%20spaces/no%20such%20image.img.xz");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Three one-byte ranges switch the type to multipart. The single range after it must return to
  // the file's own type.
  auto multi = exchange("GET", "/download/s.txt", "Range: bytes=0-0,2-2,4-4\r\n");
  EXPECT_EQ(multi.status, 206);
  EXPECT_THAT(multi.header("Content-Type"), testing::StartsWith("multipart/byteranges; boundary="));
  auto single = exchange("GET", "/download/s.txt", "Range: bytes=1-1\r\n");
  EXPECT_EQ(single.status, 206);
  EXPECT_EQ(single.header("Content-Range"), "bytes 1-1/5");
  EXPECT_EQ(single.header("Content-Type"), shortType);
  EXPECT_EQ(single.body, "h");

  // Each counted under its own decoded path: 200, 206, 304 and 200 of the long
  // name; 200, HEAD and two ranges of the short one.
  EXPECT_EQ(count("/download/" + longName), 4);
  EXPECT_EQ(count("/download/s.txt"), 4);
  EXPECT_EQ(count("/download/" + longDir), 1);
}

TEST_F(DownloadE2ETest, FilesOverFourGibibytesWholeAndByRanges) {
  // The size and k4G are 64-bit on purpose: 5 GiB is 5368709120 and 4 GiB is 4294967296, which is
  // 2^32 and becomes 0 when cut to 32 bits.
  constexpr std::int64_t kSize = 5LL << 30;
  constexpr std::int64_t k4G = 4LL << 30;
  const std::string path = dir_ / "images/huge.img";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Setting the length without writing data makes a sparse file where the file system supports
    // it, so 5 GiB need not be stored. The gaps read as zeros.
    if (::ftruncate(fd, kSize) != 0) {
      ::close(fd);
      GTEST_SKIP() << "the file system refuses a 5 GiB sparse file";
    }
    // Markers where 32-bit offsets would go wrong.
    ASSERT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
    // An offset cut to 32 bits would land on 0 and return "HEAD" instead, so the two words tell
    // the cases apart.
    ASSERT_EQ(::pwrite(fd, "4GIB", 4, k4G), 4);
    // Starts at 4294971390, two bytes before a 4096-byte boundary, so the word straddles it.
    ASSERT_EQ(::pwrite(fd, "WRAP", 4, k4G + 4096 - 2), 4);
    ASSERT_EQ(::pwrite(fd, "TAIL", 4, kSize - 4), 4);
    ::close(fd);
  }
  auto server = start();

  {
    Connection c(server.port());
    ASSERT_TRUE(c.connected());
    c.send("GET /download/huge.img HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto head = c.readHead();
    ASSERT_EQ(head.status, 200);
    ASSERT_EQ(head.header("Content-Length"), std::to_string(kSize));
    std::string seen;
    // Picks out the marker bytes as data streams past, so the 5 GiB are never held in memory.
    // Testing byte by byte handles a marker split between chunks: a chunk starting at 5368709118
    // supplies only the "IL" of "TAIL". Chunks and markers both go upwards, so seen ends up in
    // file order.
    auto watch = [&](std::int64_t offset, std::string_view data) {
      for (std::int64_t at : {std::int64_t{0}, k4G, k4G + 4096 - 2, kSize - 4}) {
        for (std::int64_t k = 0; k < 4; ++k) {
          if (at + k >= offset && at + k < offset + static_cast<std::int64_t>(data.size())) {
            seen.push_back(data[at + k - offset]);
          }
        }
      }
    };
    EXPECT_EQ(c.readBody(kSize, watch), kSize);
    EXPECT_EQ(seen, "HEAD4GIBWRAPTAIL");
  }

  auto single = request(server.port(), "GET", "/download/huge.img", {"Range: bytes=4294967296-4294967299"});
  EXPECT_EQ(single.status, 206);
  EXPECT_EQ(single.header("Content-Range"), "bytes 4294967296-4294967299/5368709120");
  EXPECT_EQ(single.body, "4GIB");

  auto suffix = request(server.port(), "GET", "/download/huge.img", {"Range: bytes=-4"});
  EXPECT_EQ(suffix.body, "TAIL");

  // The higher range is asked for first, and it is the one that starts at the WRAP marker.
  auto multi = request(server.port(), "GET", "/download/huge.img", {"Range: bytes=4294971390-4294971393,0-3"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_THAT(multi.body, HasSubstr("Content-Range: bytes 4294971390-4294971393/5368709120\r\n"));
  // The blank line before the word and the boundary after it show that the part holds exactly
  // these four bytes.
  EXPECT_THAT(multi.body, HasSubstr("\r\n\r\nWRAP\r\n--"));
  EXPECT_THAT(multi.body, HasSubstr("\r\n\r\nHEAD\r\n--"));
  EXPECT_EQ(multi.header("Content-Length"), std::to_string(multi.body.size()));
}

class RealClientsTest : public DownloadE2ETest {
 protected:
  // The base SetUp has to run first, since start() needs the templates and images it writes. The
  // out directory is outside images, so downloads never become served files.
  void SetUp() override {
    DownloadE2ETest::SetUp();
    original_ = dir_ / "images/qubrixa7/disk.img.xz";
    // Random content makes the digest comparison strict: a piece that is missing, repeated or put
    // at the wrong offset changes it, which a file of equal bytes could hide.
    writeFile(original_, randomBytes(12 << 20, 7));
    makeDirs(dir_ / "out");
  }
  std::string original_;
};

TEST_F(RealClientsTest, CurlResumesAnInterruptedTransfer) {
  if (!haveTool("curl")) GTEST_SKIP() << "curl is not installed";
  auto server = start();
  const std::string out = dir_ / "out/disk.img.xz";
  // A transfer cut short by the client's own time limit, then a truncated
  // partial file as a second starting point.
  runCommand("curl -s --limit-rate 2M --max-time 1 -o '" + out + "' '" + url(server, "/download/qubrixa7/disk.img.xz") + "'");
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // At 2 MiB per second for one second, only about 2 of the 12 MiB should have arrived. A complete
  // file would leave nothing to resume.
  ASSERT_LT(st.st_size, 12 << 20) << "the first transfer was not interrupted";
  // With -C - curl takes the offset from the size of the existing file. The body goes to the -o
  // file, so the captured output is just the status code.
  auto resumed = runCommand("curl -s -C - -w '%{http_code}' -o '" + out + "' '" +
                            url(server, "/download/qubrixa7/disk.img.xz") + "'");
  // An empty partial file gives curl no offset to ask for, and the plain request is answered with
  // 200.
  EXPECT_EQ(resumed.output, st.st_size > 0 ? "206" : "200");
  EXPECT_EQ(md5Of(out), md5Of(original_));

  // Shortens the finished file so that the second resume starts at byte 5000001, an odd offset
  // aligned to no block size.
  ASSERT_EQ(::truncate(out.c_str(), 5000001), 0);
  resumed = runCommand("curl -s -C - -w '%{http_code}' -o '" + out + "' '" +
                       url(server, "/download/qubrixa7/disk.img.xz") + "'");
  EXPECT_EQ(resumed.output, "206");
  EXPECT_EQ(md5Of(out), md5Of(original_));
}

TEST_F(RealClientsTest, WgetContinuesATruncatedFile) {
  if (!haveTool("wget")) GTEST_SKIP() << "wget is not installed";
  auto server = start();
  const std::string out = dir_ / "out/disk.img.xz";
  // Leaves the first 3 MiB in place. The file name must match the last part of the URL, because
  // wget -c looks for that name in its current directory.
  writeFile(out, readFile(original_).substr(0, 3 << 20));
  auto r = runCommand("cd '" + (dir_ / "out") + "' && wget -c -q '" + url(server, "/download/qubrixa7/disk.img.xz") +
                      "' 2>&1; echo \"exit $?\"");
  // The shell appends wget's exit status to the output, so a failure shows it together with any
  // error text.
  EXPECT_THAT(r.output, HasSubstr("exit 0"));
  EXPECT_EQ(md5Of(out), md5Of(original_));
}

TEST_F(RealClientsTest, Aria2SplitsTheDownloadOverFourConnections) {
  if (!haveTool("aria2c")) GTEST_SKIP() << "aria2c is not installed";
  auto server = start();
  // The options -x4 and -s4 allow four connections, and -k1M lets a 12 MiB file be split; aria2's
  // default minimum of 20M would keep it whole. The pieces are written at their own offsets, so
  // the digest checks every range.
  auto r = runCommand("aria2c -q -x4 -s4 -k1M --allow-overwrite=true --auto-file-renaming=false -d '" +
                      (dir_ / "out") + "' -o split.img.xz '" + url(server, "/download/qubrixa7/disk.img.xz") +
                      "' 2>&1; echo \"exit $?\"");
  EXPECT_THAT(r.output, HasSubstr("exit 0"));
  EXPECT_EQ(md5Of(dir_ / "out/split.img.xz"), md5Of(original_));
}

TEST_F(RealClientsTest, CurlRangeWithIfRangeFromLastModified) {
  if (!haveTool("curl")) GTEST_SKIP() << "curl is not installed";
  auto server = start();
  const std::string target = url(server, "/download/qubrixa7/disk.img.xz");
  const std::string lm = request(server.port(), "HEAD", "/download/qubrixa7/disk.img.xz").header("Last-Modified");
  ASSERT_FALSE(lm.empty());
  const std::string head = dir_ / "out/head", tail = dir_ / "out/tail", joined = dir_ / "out/joined";
  // The pieces meet without gap or overlap: 0-4194303 is the first 4 MiB, and the next request
  // starts at 4194304 and runs to the end. Both send the current Last-Modified, so the condition
  // holds and each gets a 206.
  auto first = runCommand("curl -s -r 0-4194303 -H 'If-Range: " + lm + "' -w '%{http_code}' -o '" + head + "' '" +
                          target + "'");
  auto second = runCommand("curl -s -r 4194304- -H 'If-Range: " + lm + "' -w '%{http_code}' -o '" + tail + "' '" +
                           target + "'");
  EXPECT_EQ(first.output, "206");
  EXPECT_EQ(second.output, "206");
  runCommand("cat '" + head + "' '" + tail + "' > '" + joined + "'");
  EXPECT_EQ(md5Of(joined), md5Of(original_));

  // A stale validator gets the whole file instead of a piece of a changed one.
  auto stale = runCommand("curl -s -r 0-99 -H 'If-Range: Sat, 05 Nov 1994 08:49:37 GMT' -w '%{http_code}' -o '" +
                          head + "' '" + target + "'");
  EXPECT_EQ(stale.output, "200");
  // curl has replaced the earlier 4 MiB piece in this file, so its digest now has to be that of
  // the complete original.
  EXPECT_EQ(md5Of(head), md5Of(original_));
}

}  // namespace
