/*
 * Sends requests through a router and checks which handler ran or what the router answered by
 * itself. Targets go through the real target parser first, so the router sees decoded paths and
 * raw queries, and a recorder stands in for the connection. The fixture registers a catch-all "/"
 * and the narrower "/download/"; its handlers note their name in a shared text that is emptied
 * before each request, so an empty name afterwards means that no handler ran.
 */
#include "http/router.h"

#include <string>

#include <gtest/gtest.h>

#include "http/request_target.h"
#include "support/response_recorder.h"

namespace {

using testing_support::ResponseRecorder;

// A request as the server builds it from a request line.
http::Request makeRequest(const std::string& method, const std::string& target) {
  http::Request r;
  r.method = method;
  r.target = target;
  auto parsed = http::parseRequestTarget(method, target);
  // A target that does not parse fails the test but still yields a request, with an empty path;
  // the check below keeps the missing result from being read.
  EXPECT_TRUE(parsed) << target;
  if (parsed) {
    r.path = parsed->path;
    r.rawQuery = parsed->rawQuery;
  }
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.handle("/", [this](http::ResponseWriter& w, const http::Request&) {
      reached_ = "index";
      w.write("index");
    });
    router_.handle("/download/", [this](http::ResponseWriter& w, const http::Request&) {
      reached_ = "download";
      w.write("download");
    });
  }

  // What the recorder kept, copied out (a writer itself cannot be copied).
  struct Answer {
    int status_;
    http::Headers headers_;
    std::string body_;
    int status() const { return status_; }
    const http::Headers& sentHeaders() const { return headers_; }
    const std::string& body() const { return body_; }
  };

  Answer serve(const std::string& method, const std::string& target) {
    reached_.clear();
    ResponseRecorder w;
    router_.serve(w, makeRequest(method, target));
    return Answer{w.status(), w.sentHeaders(), w.body()};
  }

  http::Router router_;
  std::string reached_;
};

TEST_F(RouterTest, Matching) {
  struct Case {
    std::string target;
    std::string handler;
  };
  // A path under "/download/" matches both patterns, and the longer one wins; whatever it does not
  // cover falls to "/".
  const Case cases[] = {
      {"/", "index"},
      {"/favicon.ico", "index"},
      {"/no/such/page", "index"},
      {"/Download/x", "index"},          // case-sensitive
      {"/downloads", "index"},           // a prefix only counts up to a "/"
      {"/download/", "download"},        // not redirected
      {"/download/a/b.img.xz", "download"},
      {"/download/a%20b", "download"},   // decoded "/download/a b" is clean
      {"/?x=1", "index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer w = serve("GET", c.target);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(reached_, c.handler);
  }
}

TEST_F(RouterTest, Redirects) {
  struct Case {
    std::string method;
    std::string target;
    std::string location;
  };
  // Two things cause a redirect: a path that lacks only the final slash of a registered pattern,
  // and a path that is not clean. Cleaning works on the decoded path, so "/download/%2e%2e/f"
  // becomes "/download/../f" and then "/f". It stops at the root, keeps a trailing slash, and
  // turns an empty path into "/". The path is escaped again for the Location, and the query goes
  // along.
  const Case cases[] = {
      {"GET", "/download", "/download/"},
      {"GET", "/download?x=1", "/download/?x=1"},
      {"GET", "//", "/"},
      {"GET", "/a/../b", "/b"},
      {"GET", "/download/./f", "/download/f"},
      {"GET", "/download/%2e%2e/f", "/f"},
      {"GET", "/a//b/", "/a/b/"},
      {"GET", "/download/..", "/"},
      {"GET", "/../../x", "/x"},
      {"GET", "http://host", "/"},
      {"GET", "/a/./b c?q=\xC3\xA9", "/a/b%20c?q=%C3%A9"},    // escaped path, raw query, non-ASCII escaped
      {"GET", "/x/../%C3%A9", "/%C3%A9"},
      {"GET", "/x/..//a\"b'<>", "/a%22b%27%3C%3E"},
      {"POST", "/download", "/download/"},
      {"HEAD", "/a/../b", "/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer w = serve(c.method, c.target);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.sentHeaders().value("Location"), c.location);
    EXPECT_EQ(reached_, "");  // no handler runs for a redirected request
  }
}

TEST_F(RouterTest, RedirectAnswerDependsOnTheMethod) {
  Answer get = serve("GET", "/download");
  EXPECT_EQ(get.sentHeaders().value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body(), "<a href=\"/download/\">Moved Permanently</a>.\n\n");
  // 9 bytes up to the opening quote, 10 of link, 2 to close the tag, 17 of text, 4 for the end
  // tag, then the full stop and two newlines: 45.
  EXPECT_EQ(get.body().size(), 45u);

  // HEAD gets the header fields of the GET answer without its body, while POST below gets the
  // Location alone.
  Answer head = serve("HEAD", "/download");
  EXPECT_EQ(head.status(), 301);
  EXPECT_EQ(head.sentHeaders().value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body(), "");

  Answer post = serve("POST", "/download");
  EXPECT_EQ(post.status(), 301);
  EXPECT_EQ(post.sentHeaders().value("Location"), "/download/");
  // Asks for presence, because value() gives an empty text for a missing field as well as for an
  // empty one.
  EXPECT_FALSE(post.sentHeaders().has("Content-Type"));
  EXPECT_EQ(post.body(), "");

  // The body's link is the Location, HTML-escaped.
  Answer query = serve("GET", "/a/../b?x=<&y='\"");
  // The query reaches the link with its "<" and quotes unescaped by the redirect, so HTML escaping
  // is what keeps them from ending the attribute.
  EXPECT_EQ(query.body(), "<a href=\"/b?x=&lt;&amp;y=&#39;&#34;\">Moved Permanently</a>.\n\n");
}

TEST_F(RouterTest, AsteriskAndConnect) {
  // The router answers this itself: the catch-all "/" does not take an asterisk, whatever the
  // method.
  Answer options = serve("OPTIONS", "*");
  EXPECT_EQ(options.status(), 200);
  EXPECT_EQ(options.body(), "");
  EXPECT_EQ(reached_, "");

  Answer get = serve("GET", "*");
  EXPECT_EQ(get.status(), 400);
  EXPECT_EQ(get.body(), "");
  EXPECT_EQ(get.sentHeaders().value("Connection"), "close");
  EXPECT_EQ(reached_, "");

  Answer connect = serve("CONNECT", "example.com:443");
  EXPECT_EQ(connect.status(), 404);
  EXPECT_EQ(connect.body(), "404 page not found\n");
  EXPECT_EQ(connect.sentHeaders().value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(connect.sentHeaders().value("Content-Type"), "text/plain; charset=utf-8");

  // CONNECT paths are not cleaned, only given their slash.
  EXPECT_EQ(serve("CONNECT", "/download").sentHeaders().value("Location"), "/download/");
  // A GET for the same target would be redirected to "/b"; here the path goes as it is to the
  // catch-all.
  serve("CONNECT", "/a/../b");
  EXPECT_EQ(reached_, "index");
}

// With no "/" registered, nothing takes the leftover paths and the router gives its own 404, with
// the same body as for the CONNECT above.
TEST(RouterNotFound, WithoutACatchAllPattern) {
  http::Router router;
  router.handle("/only", [](http::ResponseWriter& w, const http::Request&) { w.write("only"); });
  ResponseRecorder w;
  router.serve(w, makeRequest("GET", "/other"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

}  // namespace
