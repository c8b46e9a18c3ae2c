// Arbitrary bytes as a template: parsed and, when they parse, executed with a
// small fixed record through the escaper into a bounded output. Must never
// crash, hang or grow without bound, and the escaper's remembered moves over
// the tree's text must give the same bytes as reading every text afresh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "htmltemplate/escaper.h"
#include "template/exec.h"
#include "template/parser.h"
#include "htmltemplate/page_tree.h"
#include "htmltemplate/template.h"

namespace {

using htmltemplate::makeList;
using htmltemplate::makeMap;
using htmltemplate::makeRecord;
using htmltemplate::Value;

constexpr std::size_t kMaxOutputBytes = 1 << 20;

class BoundedOutput : public htmltemplate::Output {
 public:
  bool overflow(std::string_view data) override {
    if (text.size() + data.size() > kMaxOutputBytes) return false;
    text.append(data);
    return true;
  }
  std::string text;
};

// The escaping printer without the remembered moves.
class FreshPrinter final : public tmpl::Printer {
 public:
  explicit FreshPrinter(htmltemplate::Output& out) : out_(out) {}
  bool text(std::string_view text) override { return escaper_.literal(text, out_); }
  bool value(const Value& value, bool missing, std::uint8_t tag) override {
    return escaper_.value(missing ? Value("") : value, out_, static_cast<htmltemplate::Predefined>(tag));
  }

 private:
  htmltemplate::Output& out_;
  htmltemplate::Escaper escaper_;
};

const Value& fixedData() {
  static const Value data = [] {
    Value image = makeRecord({{"Board", "b<1>"}, {"FileName", "x\"y'.img.xz"}, {"DownloadURL", "javascript:alert(1)"},
                              {"Checksum", "</script>"}, {"Count", 7}});
    return Value(makeRecord({{"Title", "T&itle"}, {"Boards", makeList({"b<1>", "b2"})},
                             {"Images", makeMap({{"b<1>", makeList({image, image})}, {"b2", makeList({})}})},
                             {"N", 3}, {"F", 1.5}, {"Nil", nullptr}, {"Yes", true}}));
  }();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto parsed = htmltemplate::Template::parse("fuzz", text);
  if (!parsed) return 0;
  constexpr tmpl::ExecLimits kLimits{.maxSteps = 100'000, .maxValueBytes = 1 << 20};
  BoundedOutput out;
  (void)htmltemplate::detail::executeLimited(**parsed, out, fixedData(), kLimits);

  auto tree = tmpl::parseTree("fuzz", text);
  if (!tree || !htmltemplate::detail::preparePageTree(**tree)) std::abort();
  BoundedOutput fresh;
  FreshPrinter printer(fresh);
  (void)tmpl::executeTree(**tree, printer, fixedData(), kLimits);
  if (fresh.text != out.text) std::abort();
  return 0;
}
