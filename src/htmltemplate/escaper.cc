#include "htmltemplate/escaper.h"

#include <string>

#include "htmltemplate/context.h"
#include "htmltemplate/escape_funcs.h"

namespace htmltemplate {

using detail::Context;
using detail::Dangling;
using detail::Delim;
using detail::State;
using detail::UrlPart;

namespace {

// The text a value prints as. The one place where the escaper turns values into text.
std::string_view textOf(const Value& value, std::string& holder) {
  if (auto s = std::get_if<std::string>(&value.data)) return *s;
  holder = formatValue(value);
  return holder;
}

bool dropsValues(State s) {
  return s == State::htmlComment || s == State::jsLineCmt || s == State::jsBlockCmt || s == State::cssBlockCmt;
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

std::string escapeUrl(std::string_view text, const Context& c) {
  bool srcset = c.attrKind == detail::AttrKind::srcset && c.cssUrl == detail::CssUrl::none;
  switch (c.urlPart) {
    case UrlPart::none:
      if (!detail::hasSafeUrlScheme(text)) return "#" + std::string(detail::kFilterFailsafe);
      return detail::normalizeUrl(text, srcset);
    case UrlPart::preQuery:
      return detail::normalizeUrl(text, srcset);
    case UrlPart::queryOrFrag:
      return detail::escapeUrlQuery(text);
  }
  return {};
}

// The value escaped for the language of context `c`, before any attribute
// quoting. May move `c` where the value itself decides nothing (it starts an
// attribute name, an unquoted value, or ends a script operand).
std::string escapeFor(const Value& value, Context& c) {
  std::string holder;
  switch (c.state) {
    case State::text:
    case State::rcdata:
    case State::decl:
      return detail::escapeHtml(textOf(value, holder));
    case State::tagName:
      // Joined to the tag name, any value could make a script or style element.
      if (c.name.size() < 64) {
        for (char ch : detail::kFilterFailsafe) c.name.push_back(static_cast<char>(ch | 0x20));
      }
      return std::string(detail::kFilterFailsafe);
    case State::tag:
    case State::afterName:
      c.state = State::attrName;
      c.name.clear();
      c.nameValues = 1;
      return detail::filterAttrName(textOf(value, holder));
    case State::attrName:
      ++c.nameValues;
      return detail::filterAttrName(textOf(value, holder));
    case State::attr:
      return std::string(textOf(value, holder));
    case State::attrUnsafe:
      return std::string(detail::kFilterFailsafe);
    case State::url: {
      std::string url = escapeUrl(textOf(value, holder), c);
      return c.cssUrl != detail::CssUrl::none ? detail::escapeCss(url) : url;
    }
    case State::js:
      c.jsCtx = detail::JsCtx::divOp;  // "x = {{.}} / 2" divides
      return detail::jsValue(value);
    case State::jsDqStr:
    case State::jsSqStr:
    case State::jsTmplLit:
      return detail::escapeJsString(textOf(value, holder));
    case State::jsRegexp:
      return detail::escapeJsRegexp(textOf(value, holder));
    case State::css:
      return detail::filterCss(textOf(value, holder));
    case State::cssDqStr:
    case State::cssSqStr:
      return detail::escapeCss(textOf(value, holder));
    default:
      return {};
  }
}

}  // namespace

struct Escaper::State {
  Context context;
  // Template text that the context has not read yet because the next text
  // could complete it ("<", "</scr", "&am", "/"). It was written already.
  std::string pending;
  mutable std::string name;
};

Escaper::Escaper() : state_(std::make_unique<State>()) {}
Escaper::~Escaper() = default;

bool Escaper::literal(std::string_view text, Output& out) {
  bool ok = out.write(text);
  State& s = *state_;
  if (s.pending.empty()) {
    std::size_t used = detail::advance(s.context, text, false);
    s.pending.assign(text.substr(used));
  } else {
    s.pending.append(text);
    std::size_t used = detail::advance(s.context, s.pending, false);
    s.pending.erase(0, used);
  }
  return ok;
}

bool Escaper::value(const Value& value, Output& out) {
  State& s = *state_;
  Context c = s.context;
  detail::advance(c, s.pending, true);
  // Nothing is written in a comment, so the text around the value stays joined.
  if (dropsValues(c.state)) return true;
  Dangling dangling = c.dangling;
  c.dangling = Dangling::none;
  bool startsUnquoted = c.state == detail::State::beforeValue;
  if (startsUnquoted) detail::enterAttrValue(c, Delim::unquoted);
  std::string text = escapeFor(value, c);
  if (c.delim == Delim::unquoted) {
    text = detail::escapeHtmlUnquoted(text);
  } else if (c.delim != Delim::none) {
    text = detail::escapeHtml(text);
  }
  switch (dangling) {
    case Dangling::tagOpen: guardTagOpen(text, c); break;
    case Dangling::entity: guardEntity(text); break;
    case Dangling::backslash: text.insert(0, "\\"); break;  // the template's backslash escapes this one
    case Dangling::none: break;
  }
  // "x= y" would give the attribute the value "y": an unquoted value is never empty.
  if (startsUnquoted && text.empty()) text = detail::kFilterFailsafe;
  s.context = std::move(c);
  s.pending.clear();
  return out.write(text);
}

std::string_view Escaper::contextName() const {
  Context c = state_->context;
  detail::advance(c, state_->pending, true);
  state_->name = detail::contextName(c);
  return state_->name;
}

}  // namespace htmltemplate
