#include "http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/server_fixture.h"
#include "http/text_error.h"
#include "support/process.h"

namespace {

using http_test::Client;
using http_test::RunningServer;
using testing_support::exchangeRaw;
using testing_support::HttpResponse;
using testing_support::parseResponse;

std::string get(const std::string& target, const std::string& version = "HTTP/1.1",
                const std::string& extra = "") {
  return "GET " + target + " " + version + "\r\nHost: test\r\n" + extra + "\r\n";
}

// The handlers the framing and sniffing tests use, by path.
void testHandler(http::ResponseWriter& w, const http::Request& r) {
  if (r.path == "/hello") {
    w.write("hello");
  } else if (r.path == "/html") {
    w.write("  <!DOCTYPE html><html><body>page</body></html>");
  } else if (r.path == "/typed") {
    w.header().set("Content-Type", "application/x-test");
    w.write("<html>not sniffed</html>");
  } else if (r.path == "/empty") {
  } else if (r.path == "/big") {
    for (int i = 0; i < 1000; ++i) w.write("0123456789");  // 10,000 bytes in small pieces
  } else if (r.path == "/declared") {
    w.header().set("Content-Length", "10000");
    for (int i = 0; i < 1000; ++i) w.write("0123456789");
  } else if (r.path == "/short") {
    w.header().set("Content-Length", "10");
    w.write("hello");
  } else if (r.path == "/nocontent") {
    w.writeHeader(204);
    w.write("dropped");
  } else if (r.path == "/notmodified") {
    w.writeHeader(304);
  } else if (r.path == "/close") {
    w.header().set("Connection", "close");
    w.write("bye");
  } else if (r.path == "/late") {
    w.write("early");
    w.header().set("X-Late", "1");  // after the status went out: ignored
  } else {
    http::writeTextError(w, "404 page not found", 404);
  }
}

const std::regex kImfFixdate(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

TEST(ServerTest, DefaultHeaders) {
  RunningServer server(testHandler);
  HttpResponse r = testing_support::request(server.port(), "GET", "/hello");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(std::regex_match(r.header("Date"), kImfFixdate)) << r.header("Date");
  EXPECT_FALSE(r.hasHeader("Server"));
  EXPECT_EQ(r.header("Content-Length"), "5");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "hello");
}

TEST(ServerTest, Framing) {
  struct Case {
    std::string target;
    std::string version;
    std::string contentLength;  // "" when absent
    bool chunked;
    bool closes;
    std::size_t bodySize;
  };
  const Case cases[] = {
      {"/hello", "HTTP/1.1", "5", false, false, 5},
      {"/big", "HTTP/1.1", "", true, false, 10000},
      {"/declared", "HTTP/1.1", "10000", false, false, 10000},
      {"/empty", "HTTP/1.1", "0", false, false, 0},
      {"/big", "HTTP/1.0", "", false, true, 10000},
      {"/hello", "HTTP/1.0", "5", false, true, 5},
      {"/short", "HTTP/1.1", "10", false, true, 5},
      {"/close", "HTTP/1.1", "3", false, true, 3},
  };
  RunningServer server(testHandler);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.target);
    Client client(server.port());
    client.send(get(c.target, c.version));
    HttpResponse r = client.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), c.contentLength);
    EXPECT_EQ(r.header("Transfer-Encoding") == "chunked", c.chunked);
    if (c.target == "/big") {
      std::string expected;
      for (int i = 0; i < 1000; ++i) expected += "0123456789";
      if (c.closes) r = parseResponse(r.raw + client.readAll());
      EXPECT_EQ(r.body, expected);
    } else {
      EXPECT_EQ(r.body.size(), c.bodySize);
    }
    // After the response, the server either keeps the connection or closes it.
    client.readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(c.closes ? 10000 : 200));
    EXPECT_EQ(client.closedByPeer(), c.closes);
  }
}

TEST(ServerTest, ContentTypeSniffing) {
  struct Case {
    std::string target;
    int status;
    std::string contentType;  // "" when absent
    std::string contentLength;
  };
  const Case cases[] = {
      {"/html", 200, "text/html; charset=utf-8", "47"},
      {"/typed", 200, "application/x-test", "24"},
      {"/empty", 200, "", "0"},
      {"/nocontent", 204, "", ""},
      {"/notmodified", 304, "", ""},
  };
  RunningServer server(testHandler);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = testing_support::request(server.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.hasHeader("Content-Type"), !c.contentType.empty());
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    EXPECT_EQ(r.header("Content-Length"), c.contentLength);
    if (c.status == 204 || c.status == 304) {
      EXPECT_EQ(r.raw.substr(r.raw.find("\r\n\r\n") + 4), "");
    }
  }
}

TEST(ServerTest, HeadersSetAfterTheStatusAreIgnored) {
  RunningServer server(testHandler);
  HttpResponse r = testing_support::request(server.port(), "GET", "/late");
  EXPECT_EQ(r.body, "early");
  EXPECT_FALSE(r.hasHeader("X-Late"));
}

TEST(ServerTest, HeadHasTheFieldsOfGetAndNoBody) {
  RunningServer server(testHandler);
  for (std::string target : {"/html", "/big", "/declared"}) {
    SCOPED_TRACE(target);
    Client client(server.port());
    // The GET right behind the HEAD is read correctly only if no body followed the HEAD's header.
    client.send("HEAD " + target + " HTTP/1.1\r\nHost: t\r\n\r\n" + get(target));
    HttpResponse head = client.readResponse(true);
    HttpResponse full = client.readResponse();
    EXPECT_EQ(head.status, full.status);
    EXPECT_EQ(head.header("Content-Type"), full.header("Content-Type"));
    EXPECT_EQ(head.header("Content-Length"), full.header("Content-Length"));
    EXPECT_TRUE(full.statusLine.starts_with("HTTP/1.1 200")) << full.raw;
    EXPECT_FALSE(head.hasHeader("Transfer-Encoding"));
  }
}

TEST(ServerTest, KeepAliveAndPipelining) {
  std::atomic<int> served = 0;
  RunningServer server([&](http::ResponseWriter& w, const http::Request& r) {
    ++served;
    w.write(r.path);
  });
  Client client(server.port());
  client.send(get("/one"));
  EXPECT_EQ(client.readResponse().body, "/one");
  client.send(get("/two"));
  EXPECT_EQ(client.readResponse().body, "/two");
  // Three requests in one segment are answered in order.
  client.send(get("/a") + get("/b") + get("/c"));
  EXPECT_EQ(client.readResponse().body, "/a");
  EXPECT_EQ(client.readResponse().body, "/b");
  EXPECT_EQ(client.readResponse().body, "/c");
  EXPECT_EQ(served.load(), 5);
}

TEST(ServerTest, Http10KeepAliveOnRequest) {
  RunningServer server(testHandler);
  Client client(server.port());
  client.send(get("/hello", "HTTP/1.0", "Connection: keep-alive\r\n"));
  HttpResponse r = client.readResponse();
  EXPECT_EQ(r.header("Connection"), "keep-alive");
  client.send(get("/hello", "HTTP/1.0", "Connection: keep-alive\r\n"));
  EXPECT_EQ(client.readResponse().body, "hello");
}

TEST(ServerTest, RequestsTheServerCannotReadAreRefused) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  std::string huge = "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1048576 + 4096, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"malformed request line", "GET\r\n\r\n", 400},
      {"nothing after the target", "GET / \r\nHost: t\r\n\r\n", 400},
      {"version too short", "GET / 1.1\r\nHost: t\r\n\r\n", 400},
      {"malformed header", "GET / HTTP/1.1\r\nHost: t\r\nno colon here\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"missing Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"header block over the limit", huge, 431},
      {"one field value longer than a field can hold", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"one field name longer than a field can hold", "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'N') + ": v\r\n\r\n", 431},
      {"unsupported transfer coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505},
  };
  std::atomic<int> handled = 0;
  RunningServer server([&](http::ResponseWriter& w, const http::Request&) {
    ++handled;
    w.write("handled");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid request behind the bad one must not be served: the connection closes.
    std::string raw = exchangeRaw(server.port(), c.request + get("/after"));
    HttpResponse r = parseResponse(raw);
    EXPECT_EQ(r.status, c.status) << raw.substr(0, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(r.body.starts_with(std::to_string(c.status) + " ")) << r.body;
    EXPECT_EQ(raw.find("handled"), std::string::npos);
  }
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(parseResponse(exchangeRaw(server.port(), "GET / HTTP/1.1\r\n\r\n")).body,
            "400 Bad Request: missing required Host header");
}

// A head that arrives in pieces, whatever the cut, is read as one request.
TEST(ServerTest, AHeadSentInPiecesIsOneRequest) {
  RunningServer server([](http::ResponseWriter& w, const http::Request& r) { w.write(r.method + " " + r.path); });
  const std::string head = "GET /piece HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n\r\n";
  for (std::size_t cut : {3u, 10u, 21u, 22u, 27u, 30u, 37u, 39u, 40u}) {
    SCOPED_TRACE(cut);
    Client client(server.port());
    client.send(head.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // read by the server on its own
    client.send(head.substr(cut));
    EXPECT_EQ(client.readResponse().body, "GET /piece");
  }
}

TEST(ServerTest, UnreadBodyIsDiscardedBeforeTheNextRequest) {
  RunningServer server([](http::ResponseWriter& w, const http::Request& r) { w.write(r.method + " " + r.path); });
  Client client(server.port());
  client.send("POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nGET /inner " + get("/next"));
  EXPECT_EQ(client.readResponse().body, "POST /form");
  EXPECT_EQ(client.readResponse().body, "GET /next");
  client.send("POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
              get("/after"));
  EXPECT_EQ(client.readResponse().body, "POST /chunked");
  EXPECT_EQ(client.readResponse().body, "GET /after");
}

TEST(ServerTest, LargeUnreadBodyClosesTheConnection) {
  RunningServer server([](http::ResponseWriter& w, const http::Request&) { w.write("ok"); });
  Client client(server.port());
  client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\npartial body");
  HttpResponse r = client.readResponse();
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header("Connection"), "close");
  client.readAll();
  EXPECT_TRUE(client.closedByPeer());
}

// A closing connection waits for the client's own end only while the client
// may still send (so that a close cannot reset the answer on its way); a
// client that said it sends nothing more, and sent nothing more, is not
// waited for.
TEST(ServerTest, AClosingConnectionWaitsForTheClientOnlyWhileItMaySend) {
  struct Case {
    const char* name;
    std::string bytes;
    bool waits;
  };
  const Case cases[] = {
      {"the client asked to close", get("/hello", "HTTP/1.1", "Connection: close\r\n"), false},
      {"HTTP/1.0 without keep-alive", get("/hello", "HTTP/1.0"), false},
      {"the server closes a kept-alive connection", get("/close"), true},
      {"more bytes behind a request that asked to close",
       get("/hello", "HTTP/1.1", "Connection: close\r\n") + get("/hello"), true},
      {"an unreadable request", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", true},
  };
  RunningServer server(testHandler);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.send(c.bytes));
    HttpResponse r = client.readResponse();
    EXPECT_NE(r.status, 0);
    client.readAll();
    ASSERT_TRUE(client.closedByPeer());
    // The client still holds its end open.
    if (c.waits) {
      EXPECT_EQ(server.server().connectionCount(), 1);
    } else {
      EXPECT_TRUE(http_test::eventually([&] { return server.server().connectionCount() == 0; }));
    }
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(http_test::eventually([&] { return server.server().connectionCount() == 0; }));
  }
}

TEST(ServerTest, RequestFields) {
  http::Request seen;
  RunningServer server([&](http::ResponseWriter& w, const http::Request& r) {
    seen = r;
    w.write("ok");
  });
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"/a%20b/%E2%82%AC?x=%20&y", "/a b/\xE2\x82\xAC", "x=%20&y"},
      {"http://example.com/p/q?z=1", "/p/q", "z=1"},
      {"http://example.com", "", ""},
      {"/plus+sign", "/plus+sign", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = parseResponse(exchangeRaw(
        server.port(), "GET " + c.target + " HTTP/1.1\r\nHost: h\r\nX-Two: 1\r\nx-two: 2\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.rawQuery, c.query);
  }
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.versionMinor, 1);
  EXPECT_EQ(seen.headers.value("host"), "h");
  EXPECT_EQ(seen.headers.value("X-TWO"), "1");
  EXPECT_TRUE(seen.remoteAddress.starts_with("127.0.0.1:")) << seen.remoteAddress;
}

TEST(ServerTest, SendFile) {
  testing_support::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + "\n";
  testing_support::writeFile(dir / "f", content);
  RunningServer server([&](http::ResponseWriter& w, const http::Request& r) {
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    if (r.path == "/declared") {
      w.header().set("Content-Type", "application/octet-stream");
      w.header().set("Content-Length", std::to_string(content.size() - 100));
      w.write(content.substr(0, 100));  // held bytes go out before the file's
      auto sent = w.sendFile(fd, 100, static_cast<std::int64_t>(content.size()));
      EXPECT_EQ(sent.value_or(-1), static_cast<std::int64_t>(content.size() - 200));
    } else if (r.path == "/chunked") {
      auto sent = w.sendFile(fd, 0, static_cast<std::int64_t>(content.size()) + 5000);  // past the end
      EXPECT_EQ(sent.value_or(-1), static_cast<std::int64_t>(content.size()));
    } else {
      auto sent = w.sendFile(fd, 10, 20);  // small: held, so it gets a Content-Length
      EXPECT_EQ(sent.value_or(-1), 20);
    }
    ::close(fd);
  });
  HttpResponse declared = testing_support::request(server.port(), "GET", "/declared");
  EXPECT_EQ(declared.header("Content-Length"), std::to_string(content.size() - 100));
  EXPECT_EQ(declared.body, content.substr(0, content.size() - 100));

  HttpResponse chunked = testing_support::request(server.port(), "GET", "/chunked");
  EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(chunked.body, content);

  HttpResponse small = testing_support::request(server.port(), "GET", "/small");
  EXPECT_EQ(small.header("Content-Length"), "20");
  EXPECT_EQ(small.body, content.substr(10, 20));

  Client head(server.port());
  head.send("HEAD /declared HTTP/1.1\r\nHost: t\r\n\r\n" + get("/small"));
  EXPECT_EQ(head.readResponse(true).header("Content-Length"), std::to_string(content.size() - 100));
  EXPECT_EQ(head.readResponse().body, content.substr(10, 20));
}

// A file that shrinks once its size was taken (and the Content-Length sent
// from it) ends its answer with the bytes it still has and the connection,
// whether the writer asks the descriptor for its size itself or is handed the
// status taken at the open; held, sent at once, or queued for a slow reader.
TEST(ServerTest, AFileThatShrankAfterItsStatusWasTakenEndsTheConnection) {
  testing_support::TempDir dir;
  std::promise<void> handled;
  RunningServer server([&](http::ResponseWriter& w, const http::Request& r) {
    const bool withStatus = r.path.starts_with("/status/");
    const auto size = static_cast<std::size_t>(std::stoul(r.path.substr(r.path.rfind('/') + 1)));
    std::string content;
    for (std::size_t i = 0; content.size() < size; ++i) content += std::to_string(i) + "\n";
    content.resize(size);
    testing_support::writeFile(dir / "f", content);
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(st.st_size));
    ASSERT_EQ(::truncate((dir / "f").c_str(), static_cast<off_t>(size / 2)), 0);
    auto sent = withStatus ? w.sendFileWithStatus(fd, st, 0, st.st_size) : w.sendFile(fd, 0, st.st_size);
    EXPECT_TRUE(sent.has_value());
    ::close(fd);
    handled.set_value();
  });
  struct Case {
    std::size_t size;
    bool slowReader;  // reads only once the handler has returned
  };
  const Case cases[] = {{3000, false}, {300000, false}, {8 * 1024 * 1024, true}};
  for (const Case& c : cases) {
    for (const std::string sender : {"/plain/", "/status/"}) {
      SCOPED_TRACE(sender + std::to_string(c.size));
      handled = std::promise<void>();
      std::future<void> done = handled.get_future();
      const int fd = c.slowReader ? testing_support::connectSlowReader(server.port())
                                  : testing_support::connectLoopback(server.port());
      ASSERT_GE(fd, 0);
      const timeval patience{30, 0};  // a connection left open fails the case instead of hanging it
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      ASSERT_TRUE(testing_support::sendAll(fd, get(sender + std::to_string(c.size))));
      if (c.slowReader) {
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      }
      std::string raw;
      char buffer[65536];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
      EXPECT_EQ(n, 0) << "the connection ends with the short body";
      ::close(fd);
      if (!c.slowReader) {
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      }
      const std::size_t end = raw.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(c.size) + "\r\n"), std::string::npos);
      std::string expected;
      for (std::size_t i = 0; expected.size() < c.size; ++i) expected += std::to_string(i) + "\n";
      expected.resize(c.size / 2);
      EXPECT_TRUE(raw.substr(end + 4) == expected) << raw.size() - end - 4 << " body bytes";
    }
  }
}

TEST(ServerTest, WriteReportsAClientThatWentAway) {
  std::promise<bool> writeFailed;
  RunningServer server([&](http::ResponseWriter& w, const http::Request&) {
    std::string piece(65536, 'x');
    for (int i = 0; i < 100000; ++i) {
      if (!w.write(piece)) {
        writeFailed.set_value(true);
        return;
      }
    }
    writeFailed.set_value(false);
  });
  {
    Client client(server.port());
    client.send(get("/"));
    client.readUntil([](const std::string& r) { return r.size() > 100000; });
  }
  auto future = writeFailed.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_TRUE(http_test::eventually([&] { return server.server().connectionCount() == 0; }));
}

TEST(ServerTest, HalfARequestCostsNothingOnceTheClientLeaves) {
  std::atomic<int> handled = 0;
  RunningServer server([&](http::ResponseWriter& w, const http::Request&) {
    ++handled;
    w.write("x");
  });
  for (std::string partial : {"GET / HT", "GET / HTTP/1.1\r\nHost: t\r\n", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"}) {
    Client client(server.port());
    client.send(partial);
    ASSERT_TRUE(http_test::eventually([&] { return server.server().connectionCount() == 1; }));
  }
  // Only the POST's header was whole; its handler runs, and then every connection is gone.
  EXPECT_TRUE(http_test::eventually([&] { return handled.load() == 1; }));
  EXPECT_TRUE(http_test::eventually([&] { return server.server().connectionCount() == 0; }));
  EXPECT_EQ(handled.load(), 1);
}

TEST(ServerTest, ListenErrors) {
  RunningServer first(testHandler);
  std::string address = ":" + std::to_string(first.port());
  auto taken = http::Server::listen(address, testHandler);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "listen tcp " + address + ": bind: address already in use");

  auto unknown = http::Server::listen(":-imageDir", testHandler);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "listen tcp: lookup tcp/-imageDir: unknown port");

  auto tooBig = http::Server::listen(":99999", testHandler);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message, "listen tcp: address 99999: invalid port");
}

TEST(ServerTest, ListensOnIpv4AndIpv6) {
  RunningServer server(testHandler);
  // exchangeRaw speaks IPv4; the IPv6 loopback is tried when the host has one.
  EXPECT_EQ(testing_support::request(server.port(), "GET", "/hello").body, "hello");
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 on this host";
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(server.port());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (rc != 0 && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(rc, 0);
}

}  // namespace
