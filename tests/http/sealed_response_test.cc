// A handler's sealed bytes leave exactly as the same bytes written with
// write() would: chunked for HTTP/1.1, delimited by the close for HTTP/1.0,
// no body for HEAD, a Content-Length when they are few or declared, with held
// bytes before them and writes after them. Both when they are copied (few
// connections open) and when they are sent by reference (many), and a slow
// client still gets the bytes it asked for whole after the handler has moved
// on to other bytes, without holding a thread meanwhile.
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/sealed_bytes.h"
#include "http/server_fixture.h"
#include "http/socket_send.h"

namespace {

using http_test::Client;
using http_test::RunningServer;

std::string pattern(std::size_t size, char salt) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += std::to_string(i) + salt;
  text.resize(size);
  return text;
}

// The bytes the handler serves now; a test may replace them.
class Served {
 public:
  explicit Served(std::string_view bytes) : bytes_(http::SealedBytes::copyOf(bytes)) {}
  std::shared_ptr<const http::SealedBytes> get() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  void replace(std::string_view bytes) {
    auto next = http::SealedBytes::copyOf(bytes);
    std::lock_guard lock(mutex_);
    bytes_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const http::SealedBytes> bytes_;
};

// "/sealed/X" sends the bytes as sealed, "/written/X" the same with write();
// X says what goes around them.
http::Handler handlerFor(const Served& page, const Served& small) {
  return [&page, &small](http::ResponseWriter& w, const http::Request& r) {
    const bool sealed = r.path.starts_with("/sealed/");
    const std::string what = r.path.substr(r.path.find('/', 1) + 1);
    auto bytes = what == "small" ? small.get() : page.get();
    auto send = [&] { return sealed ? w.writeSealed(bytes) : w.write(bytes->view()); };
    if (what == "plain" || what == "small") {
      send();
    } else if (what == "around") {
      w.write("<pre>");
      send();
      w.write("</pre>");
    } else if (what == "declared") {
      w.header().set("Content-Length", std::to_string(bytes->size() - 1000));
      send();
    } else if (what == "hello") {
      w.write("hello");
    }
  };
}

std::string withoutDate(const std::string& raw) {
  return std::regex_replace(raw, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: -\r\n");
}

// Every raw exchange, sealed against written.
void expectSameBytes(std::uint16_t port) {
  struct Case {
    std::string what;
    std::string method;
    std::string version;
  };
  const Case cases[] = {
      {"plain", "GET", "HTTP/1.1"},    {"plain", "GET", "HTTP/1.0"}, {"plain", "HEAD", "HTTP/1.1"},
      {"around", "GET", "HTTP/1.1"},   {"around", "GET", "HTTP/1.0"}, {"declared", "GET", "HTTP/1.1"},
      {"small", "GET", "HTTP/1.1"},    {"small", "HEAD", "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.what + " " + c.version);
    std::string raw[2];
    for (int sealed = 0; sealed < 2; ++sealed) {
      Client client(port);
      const std::string target = std::string(sealed ? "/sealed/" : "/written/") + c.what;
      // A second request behind the first: the first must end where its framing says.
      client.send(c.method + " " + target + " " + c.version + "\r\nHost: t\r\n\r\nGET /written/hello " +
                  c.version + "\r\nHost: t\r\nConnection: close\r\n\r\n");
      raw[sealed] = withoutDate(client.readAll());
    }
    EXPECT_GT(raw[0].size(), 0u);
    EXPECT_TRUE(raw[0] == raw[1]) << raw[0].size() << " vs " << raw[1].size() << " bytes";
  }
}

TEST(SealedResponseTest, CopiedWhileFewConnectionsAreOpenTheSameBytesAsWrite) {
  Served page(pattern(1024 * 1024, ','));
  Served small(pattern(100, ';'));
  RunningServer server(handlerFor(page, small));
  const std::uint64_t before = http::bytesSentByReference();
  expectSameBytes(server.port());
  EXPECT_EQ(http::bytesSentByReference(), before);
}

// Enough connections open that one copy of the page each would be too many.
std::vector<std::unique_ptr<Client>> openIdle(std::uint16_t port) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(idle.back()->get("/written/hello").status, 200);  // accepted and counted
  }
  return idle;
}

TEST(SealedResponseTest, SentByReferenceWhileManyConnectionsAreOpenTheSameBytesAsWrite) {
  Served page(pattern(1024 * 1024, ','));
  Served small(pattern(100, ';'));
  RunningServer server(handlerFor(page, small));
  auto idle = openIdle(server.port());
  const std::uint64_t before = http::bytesSentByReference();
  expectSameBytes(server.port());
  // Four of the cases send the page by reference (HEAD, declared and small copy or send nothing).
  EXPECT_GE(http::bytesSentByReference() - before, 4u * 1024 * 1024);
}

TEST(SealedResponseTest, ASlowClientGetsTheBytesItAskedForAfterTheyWereReplaced) {
  const std::string first = pattern(1024 * 1024, ',');
  const std::string second = pattern(1024 * 1024 + 7, '.');
  Served page(first);
  Served small(pattern(100, ';'));
  RunningServer server(handlerFor(page, small));
  auto idle = openIdle(server.port());

  Client slow(server.port());
  const std::uint64_t before = http::bytesSentByReference();
  slow.send("GET /sealed/plain HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(http_test::eventually([&] { return http::bytesSentByReference() > before; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The client reads nothing: the handler has returned, and the rest of the
  // first page waits for the client with the only reference left to it.
  ASSERT_LT(http::bytesSentByReference() - before, first.size());
  page.replace(second);
  EXPECT_EQ(Client(server.port()).get("/written/hello").body, "hello");  // no thread is held for it
  EXPECT_TRUE(Client(server.port()).get("/sealed/plain").body == second);
  auto got = slow.readResponse();
  EXPECT_TRUE(got.body == first) << got.raw.size() << " raw bytes, body " << got.body.size();
  EXPECT_TRUE(slow.get("/sealed/plain").body == second);
}

}  // namespace
