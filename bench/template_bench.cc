// The template engine on the index page: parse alone, execute alone, and
// parse plus execute (what every index request does) of the shipped
// templates/index.html over 100 boards x 20 images held behind the web
// module's page adapters. Bytes per second are of escaped output.
// INDEX_TEMPLATE names another template file (to compare builds on the same
// one); SAVE_PAGE=file writes the page once (to compare builds byte for byte).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "template/exec.h"
#include "template/parser.h"
#include "htmltemplate/template.h"
#include "web/page_data.h"
#include "bench_catalogue.h"

namespace {

using htmltemplate::Value;

constexpr int kBoards = 100;
constexpr int kImagesPerBoard = 20;

// The catalogue as the service holds it, viewed through the web module's own
// page adapters (nothing is copied until a field is read).
const std::shared_ptr<const catalogue::BoardMap>& catalogue() {
  static const std::shared_ptr<const catalogue::BoardMap> images = bench::benchCatalogue(kBoards, kImagesPerBoard);
  return images;
}

Value pageData() {
  auto boards = std::make_shared<std::vector<std::string>>();
  for (const auto& entry : *catalogue()) boards->push_back(entry.first);
  std::sort(boards->begin(), boards->end());
  return web::pageValue(web::IndexPageData{
      .Title = std::string(web::kPageTitle),
      .PageHeader = std::string(web::kPageTitle),
      .Boards = std::move(boards),
      .Images = catalogue(),
  });
}

std::string shippedTemplate() {
  std::string here = __FILE__;
  const char* chosen = std::getenv("INDEX_TEMPLATE");
  std::string path = chosen ? std::string(chosen) : here.substr(0, here.rfind('/')) + "/../templates/index.html";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts the bytes through a 64 KiB buffer, as the service's response output
// holds them.
class CountingOutput : public htmltemplate::Output {
 public:
  CountingOutput() { setBuffer(held_.data(), held_.data() + held_.size()); }
  [[nodiscard]] std::size_t total() const { return bytes_ + static_cast<std::size_t>(bufferNext() - held_.data()); }

 private:
  bool overflow(std::string_view data) override {
    bytes_ += static_cast<std::size_t>(bufferNext() - held_.data()) + data.size();
    benchmark::DoNotOptimize(held_.data());
    setBuffer(held_.data(), held_.data() + held_.size());
    return true;
  }
  std::vector<char> held_ = std::vector<char>(64 * 1024);
  std::size_t bytes_ = 0;
};

void BM_Parse(benchmark::State& state) {
  std::string text = shippedTemplate();
  for (auto _ : state) {
    auto parsed = htmltemplate::Template::parse("index.html", text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_Execute(benchmark::State& state) {
  auto parsed = htmltemplate::Template::parse("index.html", shippedTemplate());
  if (!parsed) {
    state.SkipWithError(parsed.error().message.c_str());
    return;
  }
  Value data = pageData();
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingOutput out;
    if (!(*parsed)->execute(out, data)) state.SkipWithError("execution failed");
    bytes += out.total();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Execute)->Unit(benchmark::kMicrosecond);

// What a render of the index page does: parse the text afresh, make the
// page record over the catalogue, then execute.
void BM_ParseAndExecute(benchmark::State& state) {
  std::string text = shippedTemplate();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto parsed = htmltemplate::Template::parse("index.html", text);
    Value data = pageData();
    CountingOutput out;
    if (!parsed || !(*parsed)->execute(out, data)) state.SkipWithError("render failed");
    bytes += out.total();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseAndExecute)->Unit(benchmark::kMicrosecond);

// The language alone, without contextual escaping: the escaper's share is the difference.
void BM_ExecuteUnescaped(benchmark::State& state) {
  auto tree = tmpl::parseTree("index.html", shippedTemplate());
  if (!tree) {
    state.SkipWithError(tree.error().message.c_str());
    return;
  }
  Value data = pageData();
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingOutput out;
    tmpl::PlainPrinter printer(out);
    if (!tmpl::executeTree(**tree, printer, data)) state.SkipWithError("execution failed");
    bytes += out.total();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ExecuteUnescaped)->Unit(benchmark::kMicrosecond);

// The page as the escaping execution writes it, whole.
class StringOutput final : public htmltemplate::Output {
 public:
  std::string text;

 private:
  bool overflow(std::string_view data) override {
    text += data;
    return true;
  }
};

void savePage(const char* path) {
  auto parsed = htmltemplate::Template::parse("index.html", shippedTemplate());
  StringOutput out;
  if (!parsed || !(*parsed)->execute(out, pageData())) std::fprintf(stderr, "SAVE_PAGE: render failed\n");
  std::ofstream(path, std::ios::binary) << out.text;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("SAVE_PAGE")) savePage(path);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
