// Helpers of the template language tests: a data record with one field of
// every kind, and rendering through the plain (unescaped) printer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "template/exec.h"
#include "template/output.h"
#include "template/parser.h"
#include "template/value.h"
#include "support/string_output.h"

namespace tmpl::testing {

using testing_support::StringOutput;

// Fields: Title "Hi", Count 3, Zero 0, Empty "", Float 1.5, True true, Nil nil,
// List [1 2 3], Names ["a" "b"], Nested [[1 2] [3 4]], EmptyList [], EmptyMap {},
// Map {a:1 b:2}, Rec {Name:"x" Sub:{Deep:"d"}}, Boards {b1: Rec}.
inline Value languageData() {
  Value rec = makeRecord({{"Name", "x"}, {"Sub", makeRecord({{"Deep", "d"}})}});
  return makeRecord({
      {"Title", "Hi"},
      {"Count", 3},
      {"Zero", 0},
      {"Empty", ""},
      {"Float", 1.5},
      {"True", true},
      {"Nil", nullptr},
      {"List", makeList({1, 2, 3})},
      {"Names", makeList({"a", "b"})},
      {"Nested", makeList({makeList({1, 2}), makeList({3, 4})})},
      {"EmptyList", makeList({})},
      {"EmptyMap", makeMap({})},
      {"Map", makeMap({{"b", 2}, {"a", 1}})},
      {"Rec", rec},
      {"Boards", makeMap({{"b1", rec}})},
  });
}

struct Rendered {
  std::string output;  // what was written before the end or the failure
  std::string error;   // empty on success
};

// Parses `text` as the template "t" and runs it with `data` through the plain printer.
inline Rendered render(std::string_view text, const Value& data = languageData(),
                       const ExecLimits& limits = {}) {
  auto tree = parseTree("t", text);
  if (!tree) return {"", tree.error().message};
  StringOutput out;
  PlainPrinter printer(out);
  auto done = executeTree(**tree, printer, data, limits);
  return {out.text, done ? "" : done.error().message};
}

}  // namespace tmpl::testing
