// Lexical path cleaning and the router's redirects on arbitrary paths: a clean
// path stays as it is, and a client that follows a redirect is not redirected
// again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/path.h"
#include "http/request_target.h"
#include "http/router.h"

namespace {

class Recorder : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool write(std::string_view) override {
    writeHeader(200);
    return true;
  }
  std::expected<std::int64_t, std::string> sendFile(int, std::int64_t, std::int64_t) override { return 0; }
  int status_ = 0;
  http::Headers headers_;
};

void check(bool condition) {
  if (!condition) std::abort();
}

void checkClean(std::string_view in) {
  std::string out = base::cleanPath(in);
  check(!out.empty());
  check(base::cleanPath(out) == out);
  check((in.starts_with("/")) == (out.starts_with("/")));
  check(out.find("//") == std::string::npos);
  check(out == "/" || !out.ends_with("/"));
  if (out.starts_with("/")) {
    check(out.find("/../") == std::string::npos && !out.ends_with("/..") && out != "/..");
  }
  check(out.find("/./") == std::string::npos && !out.ends_with("/."));
}

const http::Router& router() {
  static const http::Router* r = [] {
    auto* router = new http::Router;
    router->handle("/", [](http::ResponseWriter& w, const http::Request&) { w.write("index"); });
    router->handle("/download/", [](http::ResponseWriter& w, const http::Request&) { w.write("download"); });
    return router;
  }();
  return *r;
}

void route(const std::string& path, Recorder& w) {
  http::Request request;
  request.method = "GET";
  request.target = "/";
  request.path = path;
  router().serve(w, request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  checkClean(path);

  Recorder first;
  route(path, first);
  if (first.status_ == 301) {
    auto location = first.headers_.get("Location");
    check(location.has_value());
    auto target = http::parseRequestTarget("GET", *location);
    check(target.has_value() && target->rawQuery.empty());
    Recorder second;
    route(target->path, second);
    check(second.status_ == 200);
  } else {
    check(first.status_ == 200);
  }
  return 0;
}
