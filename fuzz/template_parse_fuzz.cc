// Arbitrary bytes as a template: parsed and, when they parse, executed with a
// small fixed record through the escaper into an output that discards its
// bytes. Must never crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "htmltemplate/exec.h"
#include "htmltemplate/template.h"

namespace {

using htmltemplate::makeList;
using htmltemplate::makeMap;
using htmltemplate::makeRecord;
using htmltemplate::Value;

constexpr std::size_t kMaxOutputBytes = 1 << 20;

class BoundedNullOutput : public htmltemplate::Output {
 public:
  bool write(std::string_view data) override {
    written_ += data.size();
    return written_ <= kMaxOutputBytes;
  }

 private:
  std::size_t written_ = 0;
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
  BoundedNullOutput out;
  (void)htmltemplate::detail::executeLimited(**parsed, out, fixedData(),
                                             {.maxSteps = 100'000, .maxValueBytes = 1 << 20});
  return 0;
}
