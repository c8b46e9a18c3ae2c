// Request lines the server cannot read, through the real binary: each is
// answered 400 at once and the connection closed, whether the client sends
// more after it or holds the connection open, and nothing is counted.
#include <gtest/gtest.h>

#include <string>

#include "support/connection.h"
#include "support/process.h"

namespace {

using namespace testing_support;

const std::string kImage = "/download/board/a.img.xz";

class RequestLineE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "templates/index.html", "index");
    writeFile(dir_ / ("images" + kImage.substr(9)), "image bytes");
  }

  ServerProcess start() {
    return ServerProcess::startServing(dir_.path(),
                                       {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"});
  }

  // The stored count of kImage, read back with the sqlite3 shell; "" without a row.
  std::string storedCount() {
    auto r = runCommand("sqlite3 '" + (dir_ / "db") + "' \"SELECT count FROM downloads WHERE path = '" + kImage + "'\"");
    return r.output.substr(0, r.output.find('\n'));
  }

  TempDir dir_;
};

TEST_F(RequestLineE2ETest, MalformedRequestLinesAreRefusedAndClosedWhateverFollows) {
  const std::string host = "\r\nHost: t\r\n\r\n";
  const std::string lines[] = {
      "GET / " + host,                      // nothing after the space that ends the target
      "GET " + kImage + " " + host,
      "GET / 1.1" + host,                   // a version too short to be one
      "GET / X" + host,
      "GET " + kImage + " H" + host,
      "GET / HTTP/1" + host,
      "GET / HTTP/1." + host,
      "GET / http/1.1" + host,              // the protocol name is case-sensitive
      "GET / HTTP/1.1 " + host,             // more after the version
      "GET / HTTP/1.10" + host,
      "GET  / HTTP/1.1" + host,             // two spaces
      "GET /" + host,                       // no version at all
      "GET / HTTP/1.1\nHost: t\n\n",        // bare line feed
      "G(T / HTTP/1.1" + host,              // not a token
      std::string("GET /\0 HTTP/1.1", 15) + host,
      "GET * HTTP/1.1" + host,              // "*" names no resource for GET
  };
  auto server = start();
  for (const std::string& line : lines) {
    for (bool more : {false, true}) {
      SCOPED_TRACE((more ? "followed by a request: " : "held open: ") + line.substr(0, line.find('\n')));
      Connection client(server.port());
      ASSERT_TRUE(client.send(line + (more ? "GET " + kImage + " HTTP/1.1" + host : "")));
      // The client keeps its side open: the answer and the close must come by themselves.
      std::string raw = client.readUntil([](const std::string&) { return false; }, std::chrono::seconds(10));
      EXPECT_TRUE(client.closedByPeer());
      HttpResponse r = parseResponse(raw);
      EXPECT_EQ(r.status, 400) << raw.substr(0, 200);
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_EQ(raw.find("image bytes"), std::string::npos) << "the request behind it was served";
    }
  }
  // None of them reached the download route; a well-formed request does.
  EXPECT_EQ(storedCount(), "");
  EXPECT_EQ(request(server.port(), "GET", kImage).body, "image bytes");
  EXPECT_EQ(storedCount(), "1");
}

TEST_F(RequestLineE2ETest, WellFormedLinesKeepTheConnection) {
  auto server = start();
  Connection client(server.port());
  // OPTIONS * is the one use of "*"; both answers arrive on the same connection.
  ASSERT_TRUE(client.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(client.readResponse().status, 200);
  HttpResponse page = client.readResponse();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "index");
  EXPECT_FALSE(client.closedByPeer());
}

}  // namespace
