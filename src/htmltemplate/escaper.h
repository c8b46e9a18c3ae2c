// Contextual auto-escaping.
//
// The escaper follows the output context (element text, RCDATA, tag, attribute
// name, quoted/unquoted attribute value, URL, script, JS string, style, CSS
// string, HTML comment, ...) through the template's own text, and escapes each
// value an action prints for the context it lands in. Values never move the
// context: the text after a value is read as if the value had been empty.
//
//   Escaper escaper;
//   escaper.literal("<a href=\"", out);   // written as is; context -> URL in attribute
//   escaper.value(Value("javascript:alert(1)"), out);   // writes "#ZgotmplZ"
//   escaper.literal("\">", out);
//
// One Escaper per execution; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "htmltemplate/context.h"
#include "htmltemplate/output.h"
#include "htmltemplate/value.h"

namespace htmltemplate {

// A built-in escaper that ends the pipeline of an action ({{.X | html}}),
// taken off the pipeline at parse time so that the escaper can apply it once:
// where the context's own escaping does the same work it is dropped, and
// elsewhere it runs before the context's escaping.
enum class Predefined : std::uint8_t { none, html, urlquery };

class Escaper {
 public:
  Escaper();
  ~Escaper();
  Escaper(const Escaper&) = delete;
  Escaper& operator=(const Escaper&) = delete;

  // Template text: written unchanged, and read to move the context.
  // Returns what out.write returned.
  bool literal(std::string_view text, Output& out);

  // The same for template text that stays unchanged at the same address for
  // the life of this Escaper, such as the text nodes of a parse tree while it
  // executes. The move of the context over such a text depends only on the
  // text and the context it starts from, so it is remembered by the text's
  // address and length and that context, and replayed when a loop meets the
  // text again in the same context: the output and every context are the same
  // as with literal().
  bool stableLiteral(std::string_view text, Output& out);

  // A value an action prints: escaped for the current context and written.
  // Values printed in an HTML comment are dropped.
  bool value(const Value& value, Output& out);
  // The same for a value whose pipeline ended in a predefined escaper.
  bool value(const Value& value, Output& out, Predefined predefined);

  // Where the output stands, for following a template's text through its
  // branches without writing it: the context and the text it has not read yet.
  struct Position {
    detail::Context context;
    std::string pending;
    bool operator==(const Position&) const = default;
  };
  [[nodiscard]] Position position() const;
  void moveTo(const Position& position);
  // The context a value printed now lands in.
  [[nodiscard]] detail::Context landing() const;

  // A short name of the current context, for tests and error messages
  // ("text", "attr-url-dq", "js", ...).
  [[nodiscard]] std::string_view contextName() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace htmltemplate
