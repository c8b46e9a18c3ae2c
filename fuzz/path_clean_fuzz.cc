// Lexical path cleaning and the router's redirects on arbitrary paths: a clean
// path stays as it is, the cleaning (also into a reused text, and joined)
// gives what a plain element-list version gives, the router redirects exactly
// the paths that version does not leave as they are, and a client that
// follows a redirect is not redirected again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// Cleaning as a list of elements, the plainest statement of the rules.
std::string referenceClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t leadingDotDots = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.size() > leadingDotDots) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leadingDotDots;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elements[k]);
  }
  return out.empty() ? "." : out;
}

// The path the router routes by: rooted, clean, a trailing "/" kept.
std::string referenceRouting(std::string_view requestPath) {
  std::string p = requestPath.empty() ? "/" : std::string(requestPath);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string cleaned = referenceClean(p);
  if (p.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

void checkClean(std::string_view in) {
  std::string out = base::cleanPath(in);
  check(out == referenceClean(in));
  // Into a text that held something else; joined at every split point of a few.
  std::string reused = "/held/before/..";
  base::cleanPath(in, reused);
  check(reused == out);
  for (std::size_t at : {std::size_t{0}, in.size() / 2, in.size()}) {
    const std::string_view a = in.substr(0, at);
    const std::string_view b = in.substr(at);
    base::joinPath(a, b, reused);
    const std::string joined = a.empty() ? std::string(b) : std::string(a) + "/" + std::string(b);
    check(reused == (a.empty() && b.empty() ? "" : referenceClean(joined)));
  }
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
  // Redirected when the routing path differs, or when only a "/" is missing
  // from a pattern ("/download" of the two patterns here).
  const std::string routing = referenceRouting(path);
  check((first.status_ == 301) == (routing != path || routing == "/download"));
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
