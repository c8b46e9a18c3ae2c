// The template engine on the index page: parse alone, execute alone, and
// parse plus execute (what every index request does) of the shipped
// templates/index.html over 100 boards x 20 images held behind record
// adapters, the way the page data is. Bytes per second are of escaped output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "htmltemplate/exec.h"
#include "htmltemplate/parser.h"
#include "htmltemplate/template.h"

namespace {

using htmltemplate::Object;
using htmltemplate::Value;

constexpr int kBoards = 100;
constexpr int kImagesPerBoard = 20;

struct Image {
  std::string Board, Release, Variant, DownloadURL, FileName, Checksum;
  std::int64_t Count;
};
using Catalogue = std::map<std::string, std::vector<Image>>;

// Adapters over the catalogue, as the web module writes them: nothing is copied
// until a field is read.
class ImageRecord : public Object {
 public:
  explicit ImageRecord(const Image* image) : image_(image) {}
  Kind kind() const override { return Kind::record; }
  std::size_t size() const override { return 0; }
  std::optional<Value> get(std::string_view key) const override {
    if (key == "Board") return Value(image_->Board);
    if (key == "Release") return Value(image_->Release);
    if (key == "Variant") return Value(image_->Variant);
    if (key == "DownloadURL") return Value(image_->DownloadURL);
    if (key == "FileName") return Value(image_->FileName);
    if (key == "Checksum") return Value(image_->Checksum);
    if (key == "Count") return Value(image_->Count);
    return std::nullopt;
  }

 private:
  const Image* image_;
};

class ImageList : public Object {
 public:
  explicit ImageList(const std::vector<Image>* images) : images_(images) {}
  Kind kind() const override { return Kind::list; }
  std::size_t size() const override { return images_->size(); }
  Value at(std::size_t i) const override { return Value(std::make_shared<const ImageRecord>(&(*images_)[i])); }

 private:
  const std::vector<Image>* images_;
};

class ImagesMap : public Object {
 public:
  explicit ImagesMap(const Catalogue* catalogue) : catalogue_(catalogue) {}
  Kind kind() const override { return Kind::map; }
  std::size_t size() const override { return catalogue_->size(); }
  std::vector<std::string> keys() const override {
    std::vector<std::string> keys;
    for (const auto& entry : *catalogue_) keys.push_back(entry.first);
    return keys;
  }
  std::optional<Value> get(std::string_view key) const override {
    auto it = catalogue_->find(std::string(key));
    if (it == catalogue_->end()) return std::nullopt;
    return Value(std::make_shared<const ImageList>(&it->second));
  }

 private:
  const Catalogue* catalogue_;
};

const Catalogue& catalogue() {
  static const Catalogue images = [] {
    Catalogue c;
    for (int b = 0; b < kBoards; ++b) {
      std::string board = "QUBRIX-" + std::to_string(b) + (b % 10 == 0 ? " <Pro> & \"Max\"" : "");
      for (int i = 0; i < kImagesPerBoard; ++i) {
        std::string name = "qubrix-" + std::to_string(b) + "-desktop-v" + std::to_string(i) + ".img.xz";
        char checksum[33];
        std::snprintf(checksum, sizeof checksum, "%08x%08x%08x%08x", b * 7919u, i * 104729u, b ^ i, 0xdeadbeefu);
        c[board].push_back({board, "Jammy 22.04", "Desktop v" + std::to_string(i),
                            "/download/qubrix-" + std::to_string(b) + "/jammy/desktop/" + name, name, checksum,
                            b * 1000 + i});
      }
    }
    return c;
  }();
  return images;
}

Value pageData() {
  std::vector<Value> boards;
  for (const auto& entry : catalogue()) boards.emplace_back(entry.first);
  return Value(htmltemplate::makeRecord({{"Title", "QUBRIX OS 이미지 다운로드"},
                                         {"PageHeader", "QUBRIX OS 이미지 다운로드"},
                                         {"Boards", htmltemplate::makeList(std::move(boards))},
                                         {"Images", std::shared_ptr<const Object>(std::make_shared<const ImagesMap>(&catalogue()))}}));
}

std::string shippedTemplate() {
  std::string here = __FILE__;
  std::string path = here.substr(0, here.rfind('/')) + "/../templates/index.html";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CountingOutput : public htmltemplate::Output {
 public:
  bool write(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  std::size_t bytes = 0;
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
    bytes += out.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Execute)->Unit(benchmark::kMicrosecond);

// What an index request does: parse the text afresh, then execute.
void BM_ParseAndExecute(benchmark::State& state) {
  std::string text = shippedTemplate();
  Value data = pageData();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto parsed = htmltemplate::Template::parse("index.html", text);
    CountingOutput out;
    if (!parsed || !(*parsed)->execute(out, data)) state.SkipWithError("render failed");
    bytes += out.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseAndExecute)->Unit(benchmark::kMicrosecond);

// The language alone, without contextual escaping: the escaper's share is the difference.
void BM_ExecuteUnescaped(benchmark::State& state) {
  auto tree = htmltemplate::detail::parseTree("index.html", shippedTemplate());
  if (!tree) {
    state.SkipWithError(tree.error().message.c_str());
    return;
  }
  Value data = pageData();
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingOutput out;
    htmltemplate::detail::PlainPrinter printer(out);
    if (!htmltemplate::detail::executeTree(**tree, printer, data)) state.SkipWithError("execution failed");
    bytes += out.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ExecuteUnescaped)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
