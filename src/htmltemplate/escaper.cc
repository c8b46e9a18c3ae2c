#include "htmltemplate/escaper.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "htmltemplate/context.h"
#include "htmltemplate/escape_funcs.h"
#include "template/funcs.h"

namespace htmltemplate {

using detail::Context;
using detail::Dangling;
using detail::Delim;
using detail::State;
using detail::UrlPart;

namespace {

// The text a value prints as. The one place where the escaper turns values into text.
std::string_view textOf(const Value& value, std::string& holder) {
  if (auto s = asText(value)) return *s;
  holder = formatValue(value);
  return holder;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string hexByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[c >> 4], kHex[c & 0xF]};
}

// The template left "<", "</", "<!-" or "</scr" open right before the value:
// make sure the value's first character cannot complete a tag, an end tag
// (with the white space, "/" or ">" after its name) or "<!--".
void guardTagOpen(std::string& out, const Context& c) {
  if (c.state == State::js) {
    // A literal is " x ": its first space could end "</script". Parentheses keep
    // it one operand and end nothing.
    out.front() = '(';
    out.back() = ')';
    return;
  }
  if (c.state == State::css) {
    out = detail::kFilterFailsafe;  // "</styleZgotmplZ" is no end tag
    return;
  }
  if (out.empty()) out = detail::kFilterFailsafe;
  char ch = out[0];
  unsigned char first = static_cast<unsigned char>(ch);
  bool risky = isAsciiLetter(ch) || ch == '/' || ch == '!' || ch == '?' || ch == '-' || ch == '>' ||
               ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r';
  if (!risky) return;
  switch (c.state) {
    case State::text:
    case State::rcdata:
      out.replace(0, 1, "&#" + std::to_string(first) + ";");
      return;
    case State::cssDqStr:
    case State::cssSqStr:
    case State::url:  // url(...) in a style element
      out.replace(0, 1, "\\" + hexByte(first) + " ");
      return;
    default:  // script strings, template literals and regular expressions
      out.replace(0, 1, "\\u00" + hexByte(first));
      return;
  }
}

// The template left a partial character reference ("&", "&am") in an attribute
// value right before the value: the value must not complete it.
void guardEntity(std::string& out) {
  if (out.empty()) out = detail::kFilterFailsafe;
  unsigned char first = static_cast<unsigned char>(out[0]);
  if (isAsciiLetter(out[0]) || (out[0] >= '0' && out[0] <= '9') || out[0] == '#') {
    out.replace(0, 1, "&#" + std::to_string(first) + ";");
  }
}

// ---- The escaping rules --------------------------------------------------
//
// What a value goes through where it lands, one row per context. After the
// rule, a value inside an attribute is quoted for its delimiter (kQuoting),
// and a value right after markup that the template left open is guarded so
// that it cannot complete it.

enum class Rule : std::uint8_t {
  html,       // escapeHtml
  drop,       // nothing is written: comments never reach the page with a value in them
  tagName,    // refused: joined to a tag name, any value could make a script or style element
  attrName,   // filterAttrName: a harmless name, lower-cased, or refused
  asIs,       // the text unchanged, left to the attribute quoting
  refuse,     // refused: a value whose attribute's name a value helped make
  url,        // by the part of the URL (kUrlRules)
  jsValue,    // jsValue: a JavaScript literal
  jsString,   // escapeJsString
  jsRegexp,   // escapeJsRegexp
  css,        // filterCss: a harmless token or refused
  cssString,  // escapeCss
};

struct ContextRule {
  State state;
  Rule rule;
};

constexpr ContextRule kRules[] = {
    {State::text, Rule::html},
    {State::rcdata, Rule::html},
    {State::decl, Rule::html},
    {State::htmlComment, Rule::drop},
    {State::tagName, Rule::tagName},
    {State::tag, Rule::attrName},
    {State::attrName, Rule::attrName},
    {State::afterName, Rule::attrName},
    {State::beforeValue, Rule::asIs},  // never reached: the value starts an unquoted attribute value first
    {State::attr, Rule::asIs},
    {State::attrUnsafe, Rule::refuse},
    {State::url, Rule::url},
    {State::js, Rule::jsValue},
    {State::jsDqStr, Rule::jsString},
    {State::jsSqStr, Rule::jsString},
    {State::jsTmplLit, Rule::jsString},
    {State::jsRegexp, Rule::jsRegexp},
    {State::jsLineCmt, Rule::drop},
    {State::jsBlockCmt, Rule::drop},
    {State::css, Rule::css},
    {State::cssDqStr, Rule::cssString},
    {State::cssSqStr, Rule::cssString},
    {State::cssBlockCmt, Rule::drop},
};

constexpr bool rulesInStateOrder() {
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    if (static_cast<std::size_t>(kRules[i].state) != i) return false;
  }
  return std::size(kRules) == static_cast<std::size_t>(State::cssBlockCmt) + 1;
}
static_assert(rulesInStateOrder(), "one rule per state, in the order of State");

Rule ruleFor(State s) { return kRules[static_cast<std::size_t>(s)].rule; }

// URLs, by the part the value lands in. A value that starts the URL (after
// any white space the browser strips) is judged by its scheme; inside CSS the
// result is escaped again as CSS string content.
enum class UrlRule : std::uint8_t {
  filterAndNormalize,  // hasSafeUrlScheme, else "#ZgotmplZ"; then normalizeUrl
  normalize,           // normalizeUrl: the value continues a path
  queryEscape,         // escapeUrlQuery: a query or fragment part
};

constexpr UrlRule kUrlRules[] = {
    UrlRule::filterAndNormalize,  // UrlPart::none
    UrlRule::normalize,           // UrlPart::preQuery
    UrlRule::queryEscape,         // UrlPart::queryOrFrag
};
static_assert(std::size(kUrlRules) == static_cast<std::size_t>(UrlPart::queryOrFrag) + 1);

// The quoting of a value inside an attribute, by the attribute's delimiter.
enum class Quoting : std::uint8_t {
  none,      // not in an attribute value
  html,      // "..." and '...': escapeHtml
  unquoted,  // escapeHtmlUnquoted, and never empty ("x= y" would give the attribute the value "y")
};

constexpr Quoting kQuoting[] = {
    Quoting::none,      // Delim::none
    Quoting::html,      // Delim::doubleQuote
    Quoting::html,      // Delim::singleQuote
    Quoting::unquoted,  // Delim::unquoted
};
static_assert(std::size(kQuoting) == static_cast<std::size_t>(Delim::unquoted) + 1);

bool dropsValues(State s) { return ruleFor(s) == Rule::drop; }

// With `urlquery`, the pipeline's own urlquery does the URL escaping in place
// of the rule's: after the scheme filter, every byte but the unreserved ones
// is encoded (a space as "+").
void appendUrl(std::string& out, std::string_view text, const Context& c, bool urlquery) {
  bool srcset = c.attrKind == detail::AttrKind::srcset && c.cssUrl == detail::CssUrl::none;
  UrlRule rule = kUrlRules[static_cast<std::size_t>(c.urlPart)];
  if (urlquery) {
    if (rule == UrlRule::filterAndNormalize && !detail::hasSafeUrlScheme(text)) {
      out += '#';
      out += detail::kFilterFailsafe;
      return;
    }
    out += tmpl::detail::queryEscape(text);
    return;
  }
  switch (rule) {
    case UrlRule::filterAndNormalize:
      if (!detail::hasSafeUrlScheme(text)) {
        out += '#';
        out += detail::kFilterFailsafe;
        return;
      }
      detail::appendNormalizedUrl(out, text, srcset);
      return;
    case UrlRule::normalize:
      detail::appendNormalizedUrl(out, text, srcset);
      return;
    case UrlRule::queryEscape:
      out += detail::escapeUrlQuery(text);
      return;
  }
}

// The value escaped by the rule of context `c`, before any attribute quoting:
// a view of `buffer`, of the value's own text or of a constant. May move `c`
// where the value itself decides nothing (it joins a tag name, starts an
// attribute name, or ends a script operand); `moved` is then set.
std::string_view escapeFor(const Value& given, Context& c, std::string& buffer, bool& moved, Predefined predefined,
                           std::string& applied) {
  std::string holder;
  buffer.clear();
  Rule rule = ruleFor(c.state);
  // A predefined escaper whose work the rule does not do runs first, on the
  // value's text.
  std::optional<Value> appliedValue;  // made only when needed: most values take no detour
  const Value* input = &given;
  if (predefined != Predefined::none) {
    if (predefined == Predefined::html && rule != Rule::html &&
        kQuoting[static_cast<std::size_t>(c.delim)] != Quoting::html) {
      applied = tmpl::detail::htmlEscape(textOf(given, holder));
      input = &appliedValue.emplace(Value::borrowed(applied));  // `applied` outlives the view returned
    } else if (predefined == Predefined::urlquery && rule != Rule::url) {
      applied = tmpl::detail::queryEscape(textOf(given, holder));
      input = &appliedValue.emplace(Value::borrowed(applied));
    }
  }
  const Value& value = *input;
  bool urlquery = predefined == Predefined::urlquery && rule == Rule::url;
  switch (rule) {
    case Rule::html: {
      std::string_view text = textOf(value, holder);
      if (detail::isPlainHtml(text)) {
        if (asText(value)) return text;  // the value's own text
        buffer = std::move(holder);
        return buffer;
      }
      detail::appendEscapedHtml(buffer, text);
      return buffer;
    }
    case Rule::drop: return {};
    case Rule::tagName:
      moved = true;
      if (c.name.size() < 64) {
        for (char ch : detail::kFilterFailsafe) c.name.push_back(static_cast<char>(ch | 0x20));
      }
      return detail::kFilterFailsafe;
    case Rule::attrName:
      moved = true;
      if (c.state != State::attrName) {  // the value starts a new attribute name
        c.state = State::attrName;
        c.name.clear();
        c.nameValues = 0;
      }
      ++c.nameValues;
      buffer = detail::filterAttrName(textOf(value, holder));
      return buffer;
    case Rule::asIs: return textOf(value, buffer);
    case Rule::refuse: return detail::kFilterFailsafe;
    case Rule::url:
      if (c.cssUrl != detail::CssUrl::none) {
        std::string url;
        appendUrl(url, textOf(value, holder), c, urlquery);
        buffer = detail::escapeCss(url);
      } else {
        appendUrl(buffer, textOf(value, holder), c, urlquery);
      }
      return buffer;
    case Rule::jsValue:
      moved = true;
      c.jsCtx = detail::JsCtx::divOp;  // "x = {{.}} / 2" divides
      buffer = detail::jsValue(value);
      return buffer;
    case Rule::jsString: buffer = detail::escapeJsString(textOf(value, holder)); return buffer;
    case Rule::jsRegexp: buffer = detail::escapeJsRegexp(textOf(value, holder)); return buffer;
    case Rule::css: buffer = detail::filterCss(textOf(value, holder)); return buffer;
    case Rule::cssString: buffer = detail::escapeCss(textOf(value, holder)); return buffer;
  }
  return {};
}

using detail::PlainRoute;

// The short path a value takes in context `c` after `pending` (PlainRoute).
PlainRoute plainRouteOf(const Context& c, const std::string& pending) {
  if (!pending.empty() || c.dangling != Dangling::none) return PlainRoute::none;
  bool quoted = c.delim == Delim::doubleQuote || c.delim == Delim::singleQuote;
  if (c.state == State::url && quoted && c.cssUrl == detail::CssUrl::none && c.attrKind != detail::AttrKind::srcset &&
      c.urlPart != UrlPart::queryOrFrag) {
    return c.urlPart == UrlPart::preQuery ? PlainRoute::urlPath : PlainRoute::urlStart;
  }
  if (c.state == State::text || c.state == State::rcdata || (c.state == State::attr && quoted)) return PlainRoute::html;
  return PlainRoute::none;
}

// The value as it is written on `route`, when it needs nothing done; nullopt
// for anything else. `digits` holds an integer's text.
std::optional<std::string_view> plainTextOn(PlainRoute route, const Value& value, char (&digits)[24]) {
  if (route == PlainRoute::html) {
    if (auto text = asText(value)) {
      if (detail::isPlainHtml(*text)) return text;
      return std::nullopt;
    }
    if (const auto* i = std::get_if<std::int64_t>(&value.data)) {
      auto end = std::to_chars(digits, digits + sizeof digits, *i).ptr;
      return std::string_view(digits, static_cast<std::size_t>(end - digits));
    }
    return std::nullopt;
  }
  auto text = asText(value);
  if (text && detail::isPlainUrlInQuotedAttr(*text) &&
      (route == PlainRoute::urlPath || detail::hasSafeUrlScheme(*text))) {
    return text;
  }
  return std::nullopt;
}

}  // namespace

// How the context moved over one stable text from one starting point. What a
// replay reads comes first (MoveLink), so that it touches one cache line; the
// link's `next` is a Move whose `before` is this one's `after`, and its
// `route` is plainRouteOf(after, pendingAfter).
struct Move : detail::MoveLink {
  Context before;
  std::string pendingBefore;
  Context after;
  std::string pendingAfter;
  // The comments of the text, which are not written (offsets into the text).
  detail::CommentRanges comments;
};

// Starting points remembered per text: a text in a loop body meets one or two.
// More are read afresh, so a template whose context keeps changing (nested
// "${" in a script template literal) cannot grow the memo without bound.
constexpr std::size_t kMovesPerText = 4;
// A context holding more open "${" than this is not remembered at all.
constexpr std::size_t kMaxMemoBraces = 16;

// The remembered moves by the address of their text: open addressing over a
// power-of-two table, at most half full. A move stays at its address for the
// life of the table (each text's list is reserved in full when it is made).
class MoveTable {
 public:
  std::vector<Move>& at(const char* text) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = home(text);
    while (slots_[i].text != nullptr && slots_[i].text != text) i = (i + 1) & (slots_.size() - 1);
    if (slots_[i].text == nullptr) {
      slots_[i].text = text;
      slots_[i].moves.reserve(kMovesPerText);
      ++used_;
    }
    return slots_[i].moves;
  }

 private:
  struct Slot {
    const char* text = nullptr;
    std::vector<Move> moves;
  };

  std::size_t home(const char* text) const {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (Slot& slot : old) {
      if (slot.text == nullptr) continue;
      std::size_t i = home(slot.text);
      while (slots_[i].text != nullptr) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

struct Escaper::State {
  explicit State(detail::Replay& replay) : r(replay) {}

  // Where the output stands: `context` and `pending` below, or, while
  // `r.copied` is false, the `after` of the move taken last (r.last), which
  // replaying a move leaves in place rather than copying. Read them through
  // current() and currentPending(); take() makes them the state's own before
  // changing them. The Escaper holds `r`, so that it can replay a move inline.
  detail::Replay& r;
  Context context;
  // Template text that the context has not read yet because the next text
  // could complete it ("<", "</scr", "&am", "/"). It was written already.
  std::string pending;
  MoveTable moves;
  // The text of an integer printed on the short path.
  char digits[24];
  // Reused for the escaped text of each value.
  std::string escaped;
  std::string quoted;
  std::string applied;  // a value's text after the predefined escaper that ran first
  mutable std::string name;

  // The move taken last (never null while the context is not copied).
  [[nodiscard]] Move* last() const { return static_cast<Move*>(r.last); }

  const Context& current() const { return r.copied ? context : last()->after; }
  const std::string& currentPending() const { return r.copied ? pending : last()->pendingAfter; }

  void take() {
    if (r.copied) return;
    context = last()->after;
    pending = last()->pendingAfter;
    r.copied = true;
  }

  // Takes `move` from where it starts, which is where the output stands. A
  // move that changes nothing leaves the context where it is, copied or not.
  void replay(Move& move) {
    if (!move.unchanged) r.copied = false;
    r.last = &move;
  }

  // The comments of the text read last without a remembered move.
  detail::CommentRanges comments;

  // stableLiteral and value, past the common cases. readStable returns the
  // comments of `text`.
  [[gnu::noinline]] const detail::CommentRanges& readStable(std::string_view text);
  [[gnu::noinline]] bool escape(const Value& value, Output& out, Predefined predefined);

  // Reads `text`; its comments go to `comments`, as offsets into `text`. A
  // comment that began in the pending text, which was written already, is
  // left out of the page from `text` on.
  void read(std::string_view text) {
    take();
    r.last = nullptr;
    comments.clear();
    std::size_t offset = pending.size();
    if (pending.empty()) {
      std::size_t used = detail::advance(context, text, false, &comments);
      pending.assign(text.substr(used));
    } else {
      pending.append(text);
      std::size_t used = detail::advance(context, pending, false, &comments);
      pending.erase(0, used);
    }
    if (offset == 0) return;
    std::size_t kept = 0;
    for (const detail::CommentRange& range : comments) {
      if (range.to <= offset) continue;
      comments[kept++] = {range.from < offset ? 0 : range.from - offset, range.to - offset, range.replacement};
    }
    comments.resize(kept);
  }
};

namespace {

// `text` without its comments.
[[gnu::noinline]] bool writeWithoutComments(std::string_view text, const detail::CommentRanges& comments, Output& out) {
  std::size_t at = 0;
  bool ok = true;
  for (const detail::CommentRange& range : comments) {
    if (range.from > at) ok = out.write(text.substr(at, range.from - at)) && ok;
    if (range.replacement != '\0') ok = out.write(std::string_view(&range.replacement, 1)) && ok;
    at = range.to;
  }
  if (at < text.size()) ok = out.write(text.substr(at)) && ok;
  return ok;
}

bool writeText(std::string_view text, const detail::CommentRanges& comments, Output& out) {
  return comments.empty() ? out.write(text) : writeWithoutComments(text, comments, out);
}

}  // namespace

Escaper::Escaper() : state_(std::make_unique<State>(replay_)) {}
Escaper::~Escaper() = default;

bool Escaper::literal(std::string_view text, Output& out) {
  state_->read(text);
  return writeText(text, state_->comments, out);
}

// stableLiteral past the linked move without comments, which it takes itself.
bool Escaper::stableLiteralRest(std::string_view text, Output& out) {
  State& s = *state_;
  Move* previous = s.last();
  if (previous != nullptr && previous->next != nullptr && previous->next->text == text.data() &&
      previous->next->size == text.size()) {
    auto& move = static_cast<Move&>(*previous->next);
    s.replay(move);
    return writeText(text, move.comments, out);
  }
  return writeText(text, s.readStable(text), out);
}

const detail::CommentRanges& Escaper::State::readStable(std::string_view text) {
  if (current().tmplBraces.size() > kMaxMemoBraces) {
    read(text);
    return comments;
  }
  Move* previous = last();
  std::vector<Move>& known = moves.at(text.data());
  for (Move& move : known) {
    if (move.size == text.size() && move.before == current() && move.pendingBefore == currentPending()) {
      replay(move);
      if (previous != nullptr) previous->next = &move;
      return move.comments;
    }
  }
  if (known.size() >= kMovesPerText) {
    read(text);
    return comments;
  }
  Move move;
  move.text = text.data();
  move.size = text.size();
  move.before = current();
  move.pendingBefore = currentPending();
  read(text);
  move.after = context;
  move.pendingAfter = pending;
  move.comments = comments;
  move.hasComments = !comments.empty();
  move.unchanged = move.after == move.before && move.pendingAfter == move.pendingBefore;
  move.route = plainRouteOf(move.after, move.pendingAfter);
  known.push_back(std::move(move));
  if (previous != nullptr) previous->next = &known.back();
  r.last = &known.back();
  return known.back().comments;
}

bool Escaper::valueRest(const Value& value, Output& out) {
  State& s = *state_;
  PlainRoute route = replay_.copied ? plainRouteOf(s.context, s.pending) : replay_.last->route;
  if (route != PlainRoute::none) {
    if (auto plain = plainTextOn(route, value, s.digits)) return out.write(*plain);
  }
  return s.escape(value, out, Predefined::none);
}

bool Escaper::value(const Value& value, Output& out, Predefined predefined) {
  if (predefined == Predefined::none) return this->value(value, out);
  return state_->escape(value, out, predefined);
}

Escaper::Position Escaper::position() const { return {state_->current(), state_->currentPending()}; }

void Escaper::moveTo(const Position& position) {
  state_->take();
  replay_.last = nullptr;
  state_->context = position.context;
  state_->pending = position.pending;
}

Context Escaper::landing() const {
  Context c = state_->current();
  if (!state_->currentPending().empty()) detail::advance(c, state_->currentPending(), true);
  if (c.state == detail::State::beforeValue) detail::enterAttrValue(c, Delim::unquoted);
  return c;
}

bool Escaper::State::escape(const Value& value, Output& out, Predefined predefined) {
  State& s = *this;
  s.take();
  // The pending text is read to its end for this value only: in a comment,
  // where nothing is written, it stays pending, joined to the text after.
  Context withPending;
  if (!s.pending.empty()) {
    withPending = s.context;
    detail::advance(withPending, s.pending, true);
    if (dropsValues(withPending.state)) return true;
  } else if (dropsValues(s.context.state)) {
    return true;
  }
  Context& c = s.pending.empty() ? s.context : withPending;
  bool moved = &c != &s.context || c.dangling != Dangling::none;
  if (&c == &s.context) c.dangling = Dangling::none;  // what reading no text does
  Dangling dangling = c.dangling;
  c.dangling = Dangling::none;
  bool startsUnquoted = c.state == detail::State::beforeValue;
  if (startsUnquoted) {
    moved = true;
    detail::enterAttrValue(c, Delim::unquoted);
  }
  std::string_view text = escapeFor(value, c, s.escaped, moved, predefined, s.applied);
  std::string_view cssText = text;  // as style code reads it, before any attribute quoting
  if (moved) s.r.last = nullptr;
  Quoting quoting = kQuoting[static_cast<std::size_t>(c.delim)];
  if (quoting != Quoting::none && !detail::isPlainHtml(text, quoting == Quoting::unquoted)) {
    s.quoted.clear();
    if (quoting == Quoting::unquoted) {
      detail::appendEscapedHtmlUnquoted(s.quoted, text);
    } else {
      detail::appendEscapedHtml(s.quoted, text);
    }
    text = s.quoted;
  }
  std::string guarded;
  if (dangling != Dangling::none) {
    guarded = text;
    switch (dangling) {
      case Dangling::tagOpen: guardTagOpen(guarded, c); break;
      case Dangling::entity: guardEntity(guarded); break;
      case Dangling::backslash: guarded.insert(0, "\\"); break;  // the template's backslash escapes this one
      case Dangling::cssHex: guarded.insert(0, " "); break;        // ends the escape's digits, and is part of it
      case Dangling::none: break;
    }
    text = guarded;
    if (dangling == Dangling::tagOpen && c.state == detail::State::css) cssText = guarded;
    // "</" or "<!" and a character that begins no tag name or comment (the
    // guard saw to that) open a bogus comment, which runs to the next ">".
    if (dangling == Dangling::tagOpen && c.state == detail::State::text &&
        (s.pending.ends_with("</") || s.pending.ends_with("<!") || s.pending.ends_with("<!-"))) {
      c.state = detail::State::decl;
      s.r.last = nullptr;
    }
  }
  // "x= y" would give the attribute the value "y": an unquoted value is never empty.
  if (quoting == Quoting::unquoted && startsUnquoted && text.empty()) text = cssText = detail::kFilterFailsafe;
  // In style code the value's characters continue or end the name being read
  // ("url" then "(" opens a URL), as the browser reads them.
  if (c.state == detail::State::css) {
    std::string word = c.cssWord;
    bool import = c.cssImport;
    detail::advanceOverCssValue(c, cssText);
    if (c.cssWord != word || c.cssImport != import) s.r.last = nullptr;
  }
  // In an unquoted url( the browser reads a quote after the value's
  // characters as part of a bad URL, not as the start of a url("...") string.
  if (c.state == detail::State::url && c.cssUrl == detail::CssUrl::unquoted && c.urlPart == UrlPart::none &&
      !c.cssUrlWritten && cssText.find_first_not_of(" \t\n\f\r") != std::string_view::npos) {
    c.cssUrlWritten = true;
    s.r.last = nullptr;
  }
  if (&c != &s.context) s.context = std::move(c);
  s.pending.clear();
  return out.write(text);
}

std::string_view Escaper::contextName() const {
  Context c = state_->current();
  detail::advance(c, state_->currentPending(), true);
  state_->name = detail::contextName(c);
  return state_->name;
}

}  // namespace htmltemplate
