// The index handler in process, without the network: serveIndex over the
// shipped templates/index.html and a catalogue of 100 boards x 20 images,
// its output counted by a writer that keeps nothing.
//   BM_IndexRendered: every request finds a new snapshot, so the page is
//                     rendered (read, parse, execute) each time;
//   BM_IndexKept:     template and snapshot unchanged, the kept page is sent.
// Bytes per second are of page output. INDEX_TEMPLATE names another template
// file (to compare builds on the same one).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "catalogue/app_state.h"
#include "http/response_writer.h"
#include "shell/options.h"
#include "web/index_page.h"
#include "bench_catalogue.h"

namespace {

// A temporary template directory holding the shipped page; removed at exit.
void useShippedTemplate() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/index-page-bench-XXXXXX";
    std::string made = ::mkdtemp(pattern);
    std::string here = __FILE__;
    const char* chosen = std::getenv("INDEX_TEMPLATE");
    std::ifstream in(chosen ? std::string(chosen) : here.substr(0, here.rfind('/')) + "/../templates/index.html");
    std::stringstream text;
    text << in.rdbuf();
    std::ofstream(made + "/index.html") << text.str();
    std::atexit([] { std::system(("rm -rf " + dir).c_str()); });
    return made;
  }();
  shell::templatesPath = dir;
}

class CountingWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int) override {}
  bool write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    bytes += data.size();
    return true;
  }
  std::expected<std::int64_t, std::string> sendFile(int, std::int64_t, std::int64_t) override { return 0; }
  std::size_t bytes = 0;

 private:
  http::Headers headers_;
};

std::size_t serveOnce() {
  CountingWriter w;
  http::Request request;
  request.method = "GET";
  request.path = "/";
  web::serveIndex(w, request);
  return w.bytes;
}

void BM_IndexRendered(benchmark::State& state) {
  useShippedTemplate();
  const auto images = bench::benchCatalogue(100, 20);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The same map behind a new owner: a snapshot the kept page was not made from.
    catalogue::appState.publish(std::shared_ptr<const catalogue::BoardMap>(images.get(), [images](auto*) {}));
    bytes += serveOnce();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IndexRendered)->Unit(benchmark::kMicrosecond);

void BM_IndexKept(benchmark::State& state) {
  useShippedTemplate();
  catalogue::appState.publish(bench::benchCatalogue(100, 20));
  std::size_t bytes = 0;
  for (auto _ : state) bytes += serveOnce();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IndexKept)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
