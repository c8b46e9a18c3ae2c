// Splits the input into alternating template text and values at NUL bytes
// and runs them through the escaper. Invariants: no crash; the context at the
// end is the same whatever the values hold (here: as if they were ""), but
// for values in style code, whose characters continue or end the name being
// read there, and values at the start of an unquoted url(, which decide
// whether a quote after them opens a string (those are printed in both runs); and
// the pieces met again and again, as a loop body is, give the same bytes and
// contexts when the texts are remembered (stableLiteral) as when each is read
// afresh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "htmltemplate/escaper.h"

namespace {

struct Sink : htmltemplate::Output {
  std::string text;
  bool overflow(std::string_view data) override {
    text += data;
    return true;
  }
};

std::string finalContext(const std::vector<std::string_view>& pieces, bool emptyValues, std::string* output) {
  htmltemplate::Escaper escaper;
  Sink sink;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i % 2 == 0) {
      escaper.literal(pieces[i], sink);
    } else {
      std::string_view context = escaper.contextName();
      bool styleCode = context == "css" || context == "css-dq" || context == "css-sq" || context == "css-uq" ||
                       context.ends_with("before-value-css") || context.starts_with("css-url-start");
      escaper.value(htmltemplate::Value(emptyValues && !styleCode ? std::string_view() : pieces[i]), sink);
    }
  }
  if (output) *output = std::move(sink.text);
  return std::string(escaper.contextName());
}

// The pieces three times over, with the context after every piece.
std::string passes(const std::vector<std::string_view>& pieces, bool remembered, std::string& output) {
  htmltemplate::Escaper escaper;
  Sink sink;
  std::string contexts;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i % 2 == 1) {
        escaper.value(htmltemplate::Value(pieces[i]), sink);
      } else if (remembered) {
        escaper.stableLiteral(pieces[i], sink);
      } else {
        escaper.literal(pieces[i], sink);
      }
      contexts += escaper.contextName();
      contexts += ' ';
    }
  }
  output = std::move(sink.text);
  return contexts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t end = input.find('\0', start);
    pieces.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string output;
  std::string withValues = finalContext(pieces, false, &output);
  std::string withEmpty = finalContext(pieces, true, nullptr);
  if (withValues != withEmpty) std::abort();

  std::string freshOutput, rememberedOutput;
  std::string fresh = passes(pieces, false, freshOutput);
  std::string remembered = passes(pieces, true, rememberedOutput);
  if (fresh != remembered || freshOutput != rememberedOutput) std::abort();
  return 0;
}
