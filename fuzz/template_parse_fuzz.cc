// Arbitrary bytes as a template: parsed and, when they parse, executed with a
// small fixed record through the escaper into a bounded output. Must never
// crash, hang or grow without bound; the escaper's remembered moves over the
// tree's text must give the same bytes as reading every text afresh; and no
// printed value may begin a URL (an href or src value, what url( or @import
// names) with a javascript:, vbscript: or data: scheme, as a second reading
// of the page (url_start_oracle.h) finds: the data holds such URLs, and only
// the scheme filter keeps them out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "htmltemplate/escaper.h"
#include "template/exec.h"
#include "template/parser.h"
#include "htmltemplate/page_tree.h"
#include "htmltemplate/template.h"
#include "url_start_oracle.h"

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

// The escaping printer without the remembered moves; it notes where in the
// page each value went.
class FreshPrinter final : public tmpl::Printer {
 public:
  explicit FreshPrinter(BoundedOutput& out) : out_(out) {}
  bool text(std::string_view text) override { return escaper_.literal(text, out_); }
  bool value(const Value& value, bool missing, std::uint8_t tag) override {
    std::size_t at = out_.text.size();
    bool ok = escaper_.value(missing ? Value("") : value, out_, static_cast<htmltemplate::Predefined>(tag));
    values.push_back({at, out_.text.size() - at});
    return ok;
  }
  std::vector<url_oracle::Span> values;

 private:
  BoundedOutput& out_;
  htmltemplate::Escaper escaper_;
};

// The second reading must see what it looks for: pages with a hostile URL
// where a value begins it, and pages where none does.
void checkTheOracle() {
  struct Case {
    std::string page;  // the value runs from "^" to "|"
    bool hostile;
  };
  const Case cases[] = {
      {"<a href=\"^javascript:x()|\">", true},
      {"<a href=\" \t&#32;&Tab;^JaVaScRiPt:x()|\">", true},
      {"<a HREF=&#x20;^data:text/html,x|>", true},
      {"<img src='^vbscript:x|'>", true},
      {"<svg><a xlink:href=\"^javascript:x|\">", true},
      {"<style>@import \"^javascript:x|\";</style>", true},
      {"<style>@import/**/\"^data\\3a text/css,x|\";</style>", true},
      {"<style>p{background:url( '^javascript:x|')}</style>", true},
      {"<p style=\"background:url(&quot;^javascript:x|&quot;)\">", true},
      {"<a href=\"^#ZgotmplZ|\">", false},
      {"<a href=\"/x/^javascript:x|\">", false},
      {"<a title=\"^javascript:x|\">", false},
      {"<p>href=\"^javascript:x|\"</p>", false},
      {"<script>var a = \"<a href=\\\"^javascript:x|\";</script>", false},
      {"<style>p{font-family:\"^javascript:x|\"}</style>", false},
      {"<a href=\"x\" title=^javascript:x|>", false},
      {"<a href=>^javascript:x|", false},
      // A line feed ends a quoted string but not an unquoted url(.
      {"<style>p{background:url(\"x\nurl(^javascript:x|)}</style>", true},
      {"<style>@import 'x\\\r\n url(^javascript:x|)';</style>", false},
      {"<style>p{background:url(x\n<a href=\"^javascript:x|\">}</style>", false},
      // Names and escapes in style code, decoded as the browser decodes them.
      {"<style>p{background:\\75 rl(^javascript:x|)}</style>", true},
      {"<style>@\\69mport '^javascript:x|';</style>", true},
      {"<p style=\"background:u&#92;72l(^javascript:x|)\">", true},
      {"<style>p{background:url(\"\\20 ^javascript:x|\")}</style>", true},
      {"<style>p{content:\"\\3a\n\" url(^javascript:x|)}</style>", true},
      {"<style>p{background:xurl(^javascript:x|)}</style>", false},
      {"<style>p{background:#url(^javascript:x|)}</style>", false},
      {"<style>p{background:2url(\"^javascript:x|\")}</style>", false},
      // Controls before a URL: stripped in a quoted url(, a bad URL in an unquoted one.
      {"<style>p{background:url( \"\x1a^javascript:x|\")}</style>", true},
      {"<style>p{background:url( \x1a^javascript:x|)}</style>", false},
      {"<p style=\"background:url(&#26;^javascript:x|)\">", false},
  };
  for (const Case& c : cases) {
    std::string page = c.page;
    std::size_t at = page.find('^');
    page.erase(at, 1);
    std::size_t end = page.find('|');
    page.erase(end, 1);
    std::vector<url_oracle::Span> values = {{at, end - at}};
    bool found = url_oracle::Reader(page).findHostile(values) != nullptr;
    if (found != c.hostile) {
      std::fprintf(stderr, "url oracle misreads %s\n", c.page.c_str());
      std::abort();
    }
  }
}

const Value& fixedData() {
  static const Value data = [] {
    Value image = makeRecord({{"Board", "b<1>"}, {"FileName", "x\"y'.img.xz"}, {"DownloadURL", "javascript:alert(1)"},
                              {"Checksum", "</script>"}, {"Count", 7}});
    // URLs that must never begin a URL as they are.
    Value urls = makeList({"javascript:alert(1)", "JaVaScRiPt:alert(2)", " javascript:alert(3)", "\tjavascript:x",
                           "vbscript:msgbox(1)", "data:text/html,<script>alert(4)</script>",
                           "DATA:text/css,*{color:red}", "https://example.com/a b", "/download/x.img.xz"});
    return Value(makeRecord({{"Title", "T&itle"}, {"Boards", makeList({"b<1>", "b2"})},
                             {"Images", makeMap({{"b<1>", makeList({image, image})}, {"b2", makeList({})}})},
                             {"N", 3}, {"F", 1.5}, {"Nil", nullptr}, {"Yes", true}, {"U", urls},
                             {"J", "javascript:alert(5)"}, {"D", "data:text/css,x"}}));
  }();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  checkTheOracle();
  return 0;
}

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
  if (const url_oracle::Span* leak = url_oracle::Reader(fresh.text).findHostile(printer.values)) {
    std::fprintf(stderr, "a value begins a URL unfiltered at %zu: %.*s\n", leak->at, static_cast<int>(leak->size),
                 fresh.text.data() + leak->at);
    std::abort();
  }
  return 0;
}
