// Directory names and sidecar contents come from the image tree: the label
// rules and the sidecar field must take any bytes, give well-formed UTF-8
// labels and never read outside their input.
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalogue/scan.h"

namespace {

bool wellFormed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string upper = catalogue::toUpper(input);
  const std::string title = catalogue::toTitle(input);
  check(wellFormed(upper) && wellFormed(title));
  check(wellFormed(catalogue::boardLabel(input)));
  check(wellFormed(catalogue::variantLabel(input)));
  // The version part of a release label is the codename as it stands, so only
  // well-formed codenames give well-formed release labels.
  if (wellFormed(input)) {
    check(wellFormed(catalogue::releaseLabel(input)));
    // Title-casing a second time changes nothing more.
    check(catalogue::toTitle(title) == title);
  }

  if (const auto field = catalogue::firstField(input)) {
    check(!field->empty());
    check(field->data() >= input.data() && field->data() + field->size() <= input.data() + input.size());
    for (char c : *field) check(c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r');
  }
  return 0;
}
