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
#include "htmltemplate/escape_funcs.h"
#include "htmltemplate/output.h"
#include "htmltemplate/value.h"

namespace htmltemplate {

// A built-in escaper that ends the pipeline of an action ({{.X | html}}),
// taken off the pipeline at parse time so that the escaper can apply it once:
// where the context's own escaping does the same work it is dropped, and
// elsewhere it runs before the context's escaping.
enum class Predefined : std::uint8_t { none, html, urlquery };

namespace detail {

// The most common cases of all, which a value takes before anything else:
// element text, a quoted attribute value or a quoted URL attribute, where a
// text with nothing to escape (and, starting a URL, a safe scheme), or an
// integer, is written exactly as it is. Which of them a context is depends on
// the context alone, so a remembered move keeps it for the context it ends in.
enum class PlainRoute : std::uint8_t {
  none,      // none of them: every value takes the general path
  html,      // element text, RCDATA or a quoted attribute value
  urlStart,  // the start of a quoted URL attribute
  urlPath,   // the path of a quoted URL attribute, past its start
};

// What replaying a remembered move of the context over a stable text reads
// (the rest of the move is the escaper's own): the text, and the move taken
// at the text that came next the last time.
struct MoveLink {
  const char* text = nullptr;
  std::size_t size = 0;  // of the text, which shares its address with a longer one
  // The move taken at the stable text that came next, the last time this one
  // was left with the context exactly where it leaves it.
  MoveLink* next = nullptr;
  bool hasComments = false;  // the text has comments, which are not written
  // The text leaves the context as it was: replaying the move changes nothing.
  bool unchanged = false;
  PlainRoute route = PlainRoute::none;  // where a value printed after the text lands
};

// The move taken last, while the context is still exactly where it left it
// (null once anything else has moved it), and whether the escaper holds the
// context itself (`copied`) or reads it from that move.
struct Replay {
  MoveLink* last = nullptr;
  bool copied = true;
};

}  // namespace detail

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
  bool stableLiteral(std::string_view text, Output& out) {
    // Most texts follow the one before them the same way at every pass of a
    // loop: the link from the previous move, taken from where it left the
    // context, needs no comparison of contexts (and the move was only
    // remembered because its context could be).
    detail::MoveLink* next = replay_.last != nullptr ? replay_.last->next : nullptr;
    if (next != nullptr && next->text == text.data() && next->size == text.size() && !next->hasComments) {
      if (!next->unchanged) replay_.copied = false;
      replay_.last = next;
      return out.write(text);
    }
    return stableLiteralRest(text, out);
  }

  // A value an action prints: escaped for the current context and written.
  // Values printed in an HTML comment are dropped.
  bool value(const Value& value, Output& out) {
    // A text with nothing to escape in element text or a quoted attribute,
    // right after a replayed text: most values of a page.
    if (!replay_.copied && replay_.last->route == detail::PlainRoute::html) {
      if (auto text = asText(value); text && detail::isPlainHtml(*text)) return out.write(*text);
    }
    return valueRest(value, out);
  }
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
  bool stableLiteralRest(std::string_view text, Output& out);
  bool valueRest(const Value& value, Output& out);

  detail::Replay replay_;
  std::unique_ptr<State> state_;
};

}  // namespace htmltemplate
