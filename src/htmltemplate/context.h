// The output context of an HTML page and the state machine that moves it over
// template text.
//
// A Context says where the next byte of output lands: in element text, inside
// a tag, in an attribute value of some kind, in script or style code, in a
// string or comment of those languages, and so on. advance() reads template
// text and moves the context the way a browser's tokenizer would; values are
// never fed to it (the escaper writes them so that they cannot move it).
//
//   Context c;
//   advance(c, "<a href=\"", true);   // c.state == State::url, c.delim == Delim::doubleQuote
//   contextName(c);                    // "url-start-dq"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace htmltemplate::detail {

enum class State : std::uint8_t {
  text,         // element text
  rcdata,       // title or textarea content: text until the matching end tag
  decl,         // "<!DOCTYPE ...>", "<?...>": until ">"
  htmlComment,  // "<!-- ... -->"
  tagName,      // the name of a start or end tag
  tag,          // inside a tag, between attributes
  attrName,     // an attribute name
  afterName,    // after an attribute name, before "=" or the next attribute
  beforeValue,  // after "=", before the value
  attr,         // a plain attribute value
  attrUnsafe,   // the value of an attribute whose name a printed value helped make
  url,          // a URL (attribute value or CSS url(...))
  js,           // script code
  jsDqStr,      // "..." in script
  jsSqStr,      // '...' in script
  jsTmplLit,    // `...` in script
  jsRegexp,     // /.../ in script
  jsLineCmt,    // // ... in script
  jsBlockCmt,   // /* ... */ in script
  css,          // style code
  cssDqStr,     // "..." in style
  cssSqStr,     // '...' in style
  cssBlockCmt,  // /* ... */ in style
};

// How the current attribute value ends.
enum class Delim : std::uint8_t { none, doubleQuote, singleQuote, unquoted };

// Where in a URL the output is: nothing written yet, before "?" or "#", after it.
enum class UrlPart : std::uint8_t { none, preQuery, queryOrFrag };

// Whether a "/" in script code starts a regular expression or divides.
enum class JsCtx : std::uint8_t { regexp, divOp };

// What the value of an attribute holds, decided by the attribute's name.
enum class AttrKind : std::uint8_t { plain, url, srcset, script, style, unsafe };

// The element whose content follows the tag being read, or whose content this is.
enum class Element : std::uint8_t { none, script, style, title, textarea };

// How a URL inside CSS is quoted: not in url(...), url(x), url("x"), url('x').
enum class CssUrl : std::uint8_t { none, unquoted, doubleQuote, singleQuote };

// A piece of markup that the template text left open right before a value,
// which the value's first character could complete.
enum class Dangling : std::uint8_t {
  none,
  tagOpen,    // "<", "</", "<!", "<!-", or "</scr" before a script end tag
  entity,     // "&", "&am", "&#3" in an attribute value
  backslash,  // an escape backslash in a JS or CSS string
  cssHex,     // a CSS escape's hex digits, which more digits would continue
};

struct Context {
  State state = State::text;
  Delim delim = Delim::none;
  UrlPart urlPart = UrlPart::none;
  JsCtx jsCtx = JsCtx::regexp;
  AttrKind attrKind = AttrKind::plain;
  Element element = Element::none;
  CssUrl cssUrl = CssUrl::none;
  Dangling dangling = Dangling::none;
  bool endTag = false;      // the tag being read is an end tag
  bool regexpClass = false;  // inside [...] of a JS regular expression
  // The HTML comment being read stays on the page: it follows a "<", which
  // the text after it would otherwise join into a tag.
  bool keptComment = false;
  bool cssImport = false;    // style code right after "@import": a string here is a URL
  // A value wrote more than white space into the unquoted url( being read: a
  // quote now belongs to a bad URL (as after written text), not to a string.
  bool cssUrlWritten = false;
  // The name being read in style code, escapes decoded and lower-cased, as far
  // as it can still become "url" (a "(" then opens a URL) or "@import"; "~"
  // for any other name, number or hash; empty outside one.
  std::string cssWord;
  int nameValues = 0;       // values printed into the tag or attribute name being read
  std::string name;         // the tag or attribute name read so far (lower case, capped)
  // Brace depths of the "${ ... }" substitutions of JS template literals that
  // are open, innermost last.
  std::vector<std::uint32_t> tmplBraces;

  bool operator==(const Context&) const = default;
};

// A part of template text that is a comment and never reaches the page:
// [from, to) offsets into the text given to advance(), and what is written in
// its place. A "/* */" comment in script or style stands for white space, so
// it leaves a space (a line feed when it held a line break, which script
// reads as the end of a statement); a "//" comment keeps the line break that
// ends it; an HTML comment leaves nothing.
struct CommentRange {
  std::size_t from;
  std::size_t to;
  char replacement;  // '\0' for none
  bool operator==(const CommentRange&) const = default;
};
// The comments of element text (HTML comments) and of script and style
// elements, in order.
using CommentRanges = std::vector<CommentRange>;

// Reads `text` from context `c` and moves `c` past it. With `atEnd` false, it
// may stop before a trailing piece that the next text could complete ("<",
// "</scr", "&am", "/", "\\"); the return value is the number of bytes read, and
// the caller hands the rest back with more text. With `atEnd` true everything
// is read, and a trailing piece that stays open is recorded in c.dangling.
// With `comments`, the comments read are added to it.
std::size_t advance(Context& c, std::string_view text, bool atEnd, CommentRanges* comments = nullptr);

// Begins the value of the attribute whose name was just read (state
// beforeValue), ending at `delim`.
void enterAttrValue(Context& c, Delim delim);

// Moves `c`, in style code, over a printed value that filterCss let through:
// its characters continue or end the name being read, as the browser reads them.
void advanceOverCssValue(Context& c, std::string_view value);

// The kind of attribute `name` (any case, possibly with a namespace or a
// "data-" prefix).
[[nodiscard]] AttrKind attrKindOf(std::string_view name);

// A short name of the context, such as "text", "rcdata-title", "tag",
// "attr-name", "url-start-dq", "url-query-sq", "js-div", "js-sq-str",
// "css-dq-str", "html-comment".
[[nodiscard]] std::string contextName(const Context& c);

}  // namespace htmltemplate::detail
