#include "htmltemplate/context.h"
#include "template/utf8.h"

#include <array>
#include <utility>

namespace htmltemplate::detail {

using tmpl::detail::appendRune;
using tmpl::detail::decodeRune;
using tmpl::detail::DecodedRune;
using tmpl::detail::kReplacementChar;

namespace {

// Longer names are none of the elements or attributes that change the context.
constexpr std::size_t kMaxTagName = 32;
// An attribute name longer than this is classified as unsafe rather than kept.
constexpr std::size_t kMaxAttrName = 1024;
// "&" followed by more than this many name characters is not an entity.
constexpr std::size_t kMaxEntity = 32;

// A step result: the rest needs more text. A step also returns 0 when it
// moved the context without reading anything, and kMore when it read nothing
// and stays.
constexpr std::size_t kMore = 0;

// Where the comments a step meets are noted: offsets into the text given to
// advance(), `base` being where the string the step reads starts in it.
struct CommentSink {
  CommentRanges* ranges = nullptr;
  std::size_t base = 0;

  [[nodiscard]] CommentSink at(std::size_t offset) const { return {ranges, base + offset}; }
  void drop(std::size_t from, std::size_t to, char replacement = '\0') const {
    if (ranges == nullptr || to <= from) return;
    if (!ranges->empty() && ranges->back().to == base + from) {
      ranges->back().to = base + to;
      if (replacement == '\n' || ranges->back().replacement == '\0') ranges->back().replacement = replacement;
    } else {
      ranges->push_back({base + from, base + to, replacement});
    }
  }
};

bool holdsLineBreak(std::string_view s) {
  return s.find_first_of("\n\r") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

bool isComment(State s) {
  return s == State::htmlComment || s == State::jsLineCmt || s == State::jsBlockCmt || s == State::cssBlockCmt;
}

// Notes what of the `n` bytes a step read from `s` (at `at` in the sink's
// string) belongs to a comment: the opener and all inside, the closer too,
// but not the line break that ends a "//" comment, which script needs.
void noteComment(const CommentSink& sink, State before, State after, std::string_view s, std::size_t at,
                 std::size_t n) {
  if (sink.ranges == nullptr || n == 0) return;
  bool was = isComment(before);
  bool is = isComment(after);
  State comment = was ? before : after;
  std::string_view read = s.substr(0, n);
  char replacement = '\0';
  if (comment == State::cssBlockCmt) replacement = ' ';
  if (comment == State::jsBlockCmt) replacement = holdsLineBreak(read) ? '\n' : ' ';
  if (!was && is) {
    std::size_t opener = after == State::htmlComment ? 4 : 2;
    sink.drop(at + n - opener, at + n, replacement);
  } else if (was && !is) {
    std::size_t keep = 0;
    if (before == State::jsLineCmt) keep = read.ends_with("\xE2\x80\xA8") || read.ends_with("\xE2\x80\xA9") ? 3 : 1;
    sink.drop(at, at + n - keep, replacement);
  } else if (was && is) {
    sink.drop(at, at + n, replacement);
  } else if (before == State::text && after == State::text) {
    // "<!-->" and "<!--->" are whole (empty) comments.
    if (read.ends_with("<!-->")) sink.drop(at + n - 5, at + n);
    else if (read.ends_with("<!--->")) sink.drop(at + n - 6, at + n);
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isJsSpace(char c) { return isHtmlSpace(c) || c == '\v'; }
bool isJsIdent(char c) {
  return isAsciiLetter(c) || isDigit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

std::string toLowerView(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

std::string_view endTagName(Element e) {
  switch (e) {
    case Element::script: return "script";
    case Element::style: return "style";
    case Element::title: return "title";
    case Element::textarea: return "textarea";
    case Element::none: break;
  }
  return "";
}

Element elementOf(std::string_view name) {
  if (name == "script") return Element::script;
  if (name == "style") return Element::style;
  if (name == "title") return Element::title;
  if (name == "textarea") return Element::textarea;
  return Element::none;
}

// ---- entities in attribute values -----------------------------------------

struct NamedEntity {
  std::string_view name;
  char ch;
};

// The names that decode to ASCII characters that matter to the script, style
// and URL state machines. Others decode to text that changes no context.
constexpr std::array kEntities = {
    NamedEntity{"quot", '"'},   NamedEntity{"apos", '\''},  NamedEntity{"amp", '&'},
    NamedEntity{"lt", '<'},     NamedEntity{"gt", '>'},     NamedEntity{"sol", '/'},
    NamedEntity{"bsol", '\\'},  NamedEntity{"lpar", '('},   NamedEntity{"rpar", ')'},
    NamedEntity{"colon", ':'},  NamedEntity{"semi", ';'},   NamedEntity{"num", '#'},
    NamedEntity{"quest", '?'},  NamedEntity{"grave", '`'},  NamedEntity{"lbrace", '{'},
    NamedEntity{"rbrace", '}'}, NamedEntity{"lcub", '{'},   NamedEntity{"rcub", '}'},
    NamedEntity{"ast", '*'},    NamedEntity{"midast", '*'}, NamedEntity{"equals", '='},
    NamedEntity{"comma", ','},  NamedEntity{"period", '.'}, NamedEntity{"excl", '!'},
    NamedEntity{"dollar", '$'}, NamedEntity{"percnt", '%'}, NamedEntity{"plus", '+'},
    NamedEntity{"lsqb", '['},   NamedEntity{"rsqb", ']'},   NamedEntity{"lbrack", '['},
    NamedEntity{"rbrack", ']'}, NamedEntity{"Tab", '\t'},   NamedEntity{"NewLine", '\n'},
    NamedEntity{"nbsp", ' '},
};

bool isEntityChar(char c) { return isAsciiLetter(c) || isDigit(c) || c == '#'; }

// Where a trailing "&..." that more text could turn into an entity starts, or npos.
std::size_t partialEntityStart(std::string_view s) {
  std::size_t amp = s.rfind('&');
  if (amp == std::string_view::npos || s.size() - amp - 1 > kMaxEntity) return std::string_view::npos;
  for (std::size_t i = amp + 1; i < s.size(); ++i) {
    if (!isEntityChar(s[i])) return std::string_view::npos;
  }
  return amp;
}

// A decoded character reference; NUL reads as U+FFFD, as a browser reads it.
void appendUtf8(std::string& out, std::uint32_t cp) {
  appendRune(out, cp == 0 ? kReplacementChar : static_cast<char32_t>(cp));
}

// Decodes the character reference at s[0] == '&'; the bytes it takes, 0 for none.
std::size_t decodeEntity(std::string_view s, std::string& out) {
  if (s.size() >= 3 && s[1] == '#') {
    bool hex = s[2] == 'x' || s[2] == 'X';
    std::size_t i = hex ? 3 : 2;
    std::uint32_t cp = 0;
    std::size_t digits = 0;
    for (; i < s.size(); ++i, ++digits) {
      char c = s[i];
      int d = isDigit(c) ? c - '0'
              : (hex && lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10
                                                           : -1;
      if (d < 0) break;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (digits == 0) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    appendUtf8(out, cp);
    return i;
  }
  for (const auto& e : kEntities) {
    std::string_view rest = s.substr(1);
    if (rest.substr(0, e.name.size()) != e.name) continue;
    std::size_t after = 1 + e.name.size();
    if (after < s.size() && s[after] == ';') {
      out.push_back(e.ch);
      return after + 1;
    }
    // The legacy forms without ";" decode unless a name character or "=" follows.
    bool legacy = e.name == "quot" || e.name == "amp" || e.name == "lt" || e.name == "gt";
    if (legacy && (after >= s.size() || !(isAsciiLetter(s[after]) || isDigit(s[after]) || s[after] == '='))) {
      out.push_back(e.ch);
      return after;
    }
  }
  return 0;
}

// Attribute content with its character references decoded, and for each
// decoded byte the offset of the raw byte it came from.
struct Decoded {
  std::string text;
  std::vector<std::size_t> rawOffset;  // text.size() + 1 entries
};

Decoded decodeAttr(std::string_view raw) {
  Decoded d;
  d.text.reserve(raw.size());
  d.rawOffset.reserve(raw.size() + 1);
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t took = raw[i] == '&' ? decodeEntity(raw.substr(i), d.text) : 0;
    if (took == 0) {
      d.text.push_back(raw[i]);
      took = 1;
    }
    d.rawOffset.resize(d.text.size(), i);
    i += took;
  }
  d.rawOffset.push_back(raw.size());
  return d;
}

// ---- script ------------------------------------------------------------------

bool isRegexpKeyword(std::string_view word) {
  static constexpr std::array kWords = {"return", "typeof", "instanceof", "in",    "of",    "new",
                                        "delete", "void",   "throw",      "case",  "do",    "else",
                                        "yield",  "await"};
  for (std::string_view w : kWords) {
    if (word == w) return true;
  }
  return false;
}

// An escape backslash at the end of a string, regexp or template literal.
std::size_t trailingBackslash(Context& c, std::size_t i, std::size_t n, bool atEnd) {
  if (i + 1 < n) return i + 2;
  if (!atEnd) return kMore;
  c.dangling = Dangling::backslash;
  return n;
}

std::size_t jsCode(Context& c, std::string_view s, bool atEnd, std::size_t start) {
  std::size_t n = s.size();
  for (std::size_t i = start; i < n; ++i) {
    char ch = s[i];
    if (isJsSpace(ch)) continue;
    switch (ch) {
      case '"': c.state = State::jsDqStr; return i + 1;
      case '\'': c.state = State::jsSqStr; return i + 1;
      case '`': c.state = State::jsTmplLit; return i + 1;
      case '/':
        if (i + 1 == n && !atEnd) return i;
        if (i + 1 < n && s[i + 1] == '/') { c.state = State::jsLineCmt; return i + 2; }
        if (i + 1 < n && s[i + 1] == '*') { c.state = State::jsBlockCmt; return i + 2; }
        if (c.jsCtx == JsCtx::regexp) {
          c.state = State::jsRegexp;
          c.regexpClass = false;
          return i + 1;
        }
        c.jsCtx = JsCtx::regexp;
        continue;
      case '{':
        if (!c.tmplBraces.empty()) ++c.tmplBraces.back();
        c.jsCtx = JsCtx::regexp;
        continue;
      case '}':
        if (!c.tmplBraces.empty()) {
          if (c.tmplBraces.back() == 0) {
            c.tmplBraces.pop_back();
            c.state = State::jsTmplLit;
            return i + 1;
          }
          --c.tmplBraces.back();
        }
        c.jsCtx = JsCtx::regexp;
        continue;
      case ')':
      case ']':
        c.jsCtx = JsCtx::divOp;
        continue;
      case '+':
      case '-':
        if (i + 1 < n && s[i + 1] == ch) {
          c.jsCtx = JsCtx::divOp;
          ++i;
        } else {
          c.jsCtx = JsCtx::regexp;
        }
        continue;
      default:
        break;
    }
    if (isJsIdent(ch) || ch == '.') {
      std::size_t end = i;
      while (end < n && (isJsIdent(s[end]) || (s[end] == '.' && isDigit(s[i])))) ++end;
      if (ch == '.' && end == i) end = i + 1;
      std::string_view word = s.substr(i, end - i);
      c.jsCtx = (word == "." || isRegexpKeyword(word)) ? JsCtx::regexp : JsCtx::divOp;
      i = end - 1;
      continue;
    }
    c.jsCtx = JsCtx::regexp;
  }
  return n;
}

std::size_t jsString(Context& c, std::string_view s, bool atEnd, char quote) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      std::size_t next = trailingBackslash(c, i, s.size(), atEnd);
      if (next == kMore) return i;
      i = next - 1;
    } else if (s[i] == quote) {
      c.state = State::js;
      c.jsCtx = JsCtx::divOp;
      return i + 1;
    }
  }
  return s.size();
}

std::size_t jsTemplate(Context& c, std::string_view s, bool atEnd) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      std::size_t next = trailingBackslash(c, i, s.size(), atEnd);
      if (next == kMore) return i;
      i = next - 1;
    } else if (s[i] == '`') {
      c.state = State::js;
      c.jsCtx = JsCtx::divOp;
      return i + 1;
    } else if (s[i] == '$') {
      if (i + 1 == s.size()) return atEnd ? s.size() : i;
      if (s[i + 1] == '{') {
        c.tmplBraces.push_back(0);
        c.state = State::js;
        c.jsCtx = JsCtx::regexp;
        return i + 2;
      }
    }
  }
  return s.size();
}

std::size_t jsRegexp(Context& c, std::string_view s, bool atEnd) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '\\') {
      std::size_t next = trailingBackslash(c, i, s.size(), atEnd);
      if (next == kMore) return i;
      i = next - 1;
    } else if (ch == '[') {
      c.regexpClass = true;
    } else if (ch == ']') {
      c.regexpClass = false;
    } else if (ch == '/' && !c.regexpClass) {
      c.state = State::js;
      c.jsCtx = JsCtx::divOp;
      return i + 1;
    }
  }
  return s.size();
}

std::size_t jsLineComment(Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      c.state = State::js;
      return i + 1;
    }
    // U+2028 and U+2029 end the line too.
    if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      c.state = State::js;
      return i + 3;
    }
  }
  return s.size();
}

// The end of a "/* */" comment; `next` is the state after it.
std::size_t blockComment(Context& c, std::string_view s, bool atEnd, State next) {
  std::size_t end = s.find("*/");
  if (end != std::string_view::npos) {
    c.state = next;
    return end + 2;
  }
  if (!atEnd && !s.empty() && s.back() == '*') return s.size() - 1;
  return s.size();
}

// ---- style -------------------------------------------------------------------

// A string that begins a URL in style code: url("...") and @import "...".
void enterCssUrlString(Context& c, char quote) {
  c.state = State::url;
  c.cssUrl = quote == '"' ? CssUrl::doubleQuote : CssUrl::singleQuote;
  c.cssUrlWritten = false;
  c.urlPart = UrlPart::none;
  c.cssImport = false;
}

bool isHexDigit(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// A character of a CSS name. NUL and bytes of other characters are read as
// U+FFFD or the character itself: name characters.
bool isCssNameChar(char c) {
  return isAsciiLetter(c) || isDigit(c) || c == '_' || c == '-' || c == '\0' || static_cast<unsigned char>(c) >= 0x80;
}

constexpr std::size_t kNoEscape = std::string_view::npos;

// Reads the CSS escape at s[i] == '\\': up to six hex digits and one white
// space after them (a CR LF pair being one), or the one character after the
// backslash. Returns where it ends and sets `ch` to the character it stands
// for (0x80 for any that is not ASCII); kNoEscape when a line break follows
// the backslash, kMore when the text ends before the escape is known.
std::size_t cssEscape(Context& c, std::string_view s, std::size_t i, bool atEnd, unsigned& ch) {
  std::size_t n = s.size();
  std::size_t j = i + 1;
  if (j == n) {
    if (!atEnd) return kMore;
    c.dangling = Dangling::backslash;
    ch = 0x80;
    return n;
  }
  if (s[j] == '\r' && j + 1 == n && !atEnd) return kMore;  // a CR LF pair may follow
  if (s[j] == '\n' || s[j] == '\r' || s[j] == '\f') return kNoEscape;
  if (!isHexDigit(s[j])) {
    ch = static_cast<unsigned char>(s[j]) < 0x80 ? static_cast<unsigned char>(s[j]) : 0x80;
    return j + 1;
  }
  unsigned value = 0;
  std::size_t k = j;
  for (; k < n && k - j < 6 && isHexDigit(s[k]); ++k) {
    char d = lower(s[k]);
    value = value * 16 + static_cast<unsigned>(isDigit(d) ? d - '0' : d - 'a' + 10);
  }
  if (k == n || (s[k] == '\r' && k + 1 == n)) {
    if (!atEnd) return kMore;  // more digits, or the white space that ends them, may follow
    if (k == n) c.dangling = Dangling::cssHex;
  }
  if (k < n && s[k] == '\r') {
    k += k + 1 < n && s[k + 1] == '\n' ? 2 : 1;
  } else if (k < n && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\f')) {
    ++k;
  }
  ch = value == 0 || value >= 0x80 ? 0x80 : value;  // NUL reads as U+FFFD
  return k;
}

// Adds a character to the name being read: it stays one that can become
// "url" or "@import", or becomes another name.
void extendCssWord(Context& c, unsigned ch) {
  if (c.cssWord == "~") return;
  if (ch >= 0x80 || ch == 0) {
    c.cssWord = "~";
    return;
  }
  c.cssWord.push_back(lower(static_cast<char>(ch)));
  std::string_view word = c.cssWord;
  std::string_view target = word.front() == '@' ? "@import" : "url";
  if (word.size() > target.size() || target.substr(0, word.size()) != word) c.cssWord = "~";
}

// The name ends; after "@import" a string names a style sheet.
void endCssWord(Context& c) {
  c.cssImport = c.cssWord == "@import";
  c.cssWord.clear();
}

std::size_t cssCode(Context& c, std::string_view s, bool atEnd) {
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    char ch = s[i];
    if (!c.cssWord.empty()) {
      if (isCssNameChar(ch)) {
        extendCssWord(c, static_cast<unsigned char>(ch));
        continue;
      }
      if (ch == '\\') {
        unsigned decoded = 0;
        std::size_t end = cssEscape(c, s, i, atEnd, decoded);
        if (end == kMore) return i;
        if (end != kNoEscape) {
          extendCssWord(c, decoded);
          i = end - 1;
          continue;
        }
      }
      if (ch == '(' && c.cssWord == "url") {
        c.cssWord.clear();
        c.state = State::url;
        c.cssUrl = CssUrl::unquoted;
        c.cssUrlWritten = false;
        c.urlPart = UrlPart::none;
        return i + 1;
      }
      endCssWord(c);  // and `ch` is read below
    }
    if (ch == '"' || ch == '\'') {
      // The string after "@import" names a style sheet to load.
      if (c.cssImport) {
        enterCssUrlString(c, ch);
      } else {
        c.state = ch == '"' ? State::cssDqStr : State::cssSqStr;
      }
      return i + 1;
    }
    if (ch == '/') {
      if (i + 1 == n) return atEnd ? n : i;
      if (s[i + 1] == '*') { c.state = State::cssBlockCmt; return i + 2; }  // "@import /**/ ..." stays an import
      c.cssImport = false;
      continue;
    }
    if (isHtmlSpace(ch)) continue;
    c.cssImport = false;
    if (ch == '@' || ch == '#') {
      // An at-keyword or a hash when a name follows (the next text or a
      // printed value may bring it); anything else ends the word at once.
      c.cssWord = ch == '@' ? "@" : "~";
      continue;
    }
    if (isDigit(ch)) {
      c.cssWord = "~";  // a number and its unit
      continue;
    }
    if (isCssNameChar(ch)) {
      extendCssWord(c, static_cast<unsigned char>(ch));
      continue;
    }
    if (ch == '\\') {  // an escape begins a name
      unsigned decoded = 0;
      std::size_t end = cssEscape(c, s, i, atEnd, decoded);
      if (end == kMore) return i;
      if (end == kNoEscape) continue;
      extendCssWord(c, decoded);
      i = end - 1;
    }
  }
  return n;
}

std::size_t cssString(Context& c, std::string_view s, bool atEnd, char quote) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      unsigned decoded = 0;
      std::size_t next = cssEscape(c, s, i, atEnd, decoded);
      if (next == kMore) return i;
      // A backslash before a line break continues the string past it.
      if (next == kNoEscape) next = s.substr(i + 1, 2) == "\r\n" ? i + 3 : i + 2;
      i = next - 1;
    } else if (s[i] == quote || s[i] == '\n' || s[i] == '\r' || s[i] == '\f') {
      // An unescaped line break ends a CSS string as a bad string.
      c.state = State::css;
      return i + 1;
    }
  }
  return s.size();
}

// ---- URLs --------------------------------------------------------------------

// Bytes a browser strips from the start of a URL before it reads the scheme:
// the URL parser drops leading C0 controls and spaces.
bool isUrlLeadingStrip(char ch) { return static_cast<unsigned char>(ch) <= 0x20; }

void urlText(Context& c, std::string_view s) {
  for (char ch : s) {
    // Leading white space (typed or as a character reference) does not start
    // the URL: a value after it still begins it, and its scheme is judged.
    if (c.urlPart == UrlPart::none && isUrlLeadingStrip(ch)) continue;
    if (c.attrKind == AttrKind::srcset && c.cssUrl == CssUrl::none && (isHtmlSpace(ch) || ch == ',')) {
      // A new candidate (or its descriptor) begins: treat what follows as a URL start.
      c.urlPart = UrlPart::none;
    } else if (ch == '?' || ch == '#') {
      c.urlPart = UrlPart::queryOrFrag;
    } else if (c.urlPart == UrlPart::none) {
      c.urlPart = UrlPart::preQuery;
    }
  }
}

std::size_t cssUrlStep(Context& c, std::string_view s, bool atEnd) {
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    char ch = s[i];
    if (c.cssUrl == CssUrl::unquoted) {
      if (c.urlPart == UrlPart::none && isHtmlSpace(ch)) continue;
      if (c.urlPart == UrlPart::none && !c.cssUrlWritten && (ch == '"' || ch == '\'')) {
        enterCssUrlString(c, ch);
        continue;
      }
      if (ch == ')') {
        c.state = State::css;
        c.cssUrl = CssUrl::none;
        c.cssUrlWritten = false;
        return i + 1;
      }
    } else if ((c.cssUrl == CssUrl::doubleQuote && ch == '"') || (c.cssUrl == CssUrl::singleQuote && ch == '\'') ||
               ch == '\n' || ch == '\r' || ch == '\f') {
      // The string ends (a line break ends it as a bad string, and what
      // follows is style code again, where a new url( may begin); the ")"
      // that follows is read as style code.
      c.state = State::css;
      c.cssUrl = CssUrl::none;
      c.cssUrlWritten = false;
      return i + 1;
    }
    if (ch == '\\') {
      unsigned decoded = 0;
      std::size_t next = cssEscape(c, s, i, atEnd, decoded);
      if (next == kMore) return i;
      if (next == kNoEscape) {
        // A line break continues a string; in an unquoted url( it makes a bad
        // URL, which loads nothing, up to the ")".
        i = s.substr(i + 1, 2) == "\r\n" ? i + 2 : i + 1;
        continue;
      }
      i = next - 1;
      // The URL holds the character the escape stands for: escaped white
      // space before it is stripped like typed white space.
      char url = static_cast<char>(decoded < 0x80 ? decoded : 'x');
      urlText(c, std::string_view(&url, 1));
      continue;
    }
    urlText(c, s.substr(i, 1));
  }
  return n;
}

// ---- the languages inside an element or an attribute ----------------------

// One step in the language of an element's or attribute's content.
std::size_t innerStep(Context& c, std::string_view s, bool atEnd) {
  switch (c.state) {
    case State::js: return jsCode(c, s, atEnd, 0);
    case State::jsDqStr: return jsString(c, s, atEnd, '"');
    case State::jsSqStr: return jsString(c, s, atEnd, '\'');
    case State::jsTmplLit: return jsTemplate(c, s, atEnd);
    case State::jsRegexp: return jsRegexp(c, s, atEnd);
    case State::jsLineCmt: return jsLineComment(c, s);
    case State::jsBlockCmt: return blockComment(c, s, atEnd, State::js);
    case State::css: return cssCode(c, s, atEnd);
    case State::cssDqStr: return cssString(c, s, atEnd, '"');
    case State::cssSqStr: return cssString(c, s, atEnd, '\'');
    case State::cssBlockCmt: return blockComment(c, s, atEnd, State::css);
    case State::url:
      if (c.cssUrl != CssUrl::none) return cssUrlStep(c, s, atEnd);
      urlText(c, s);
      return s.size();
    default:
      return s.size();  // plain attribute values hold nothing that moves the context
  }
}

// Reads all of `s` in the inner language, or stops before a trailing piece.
std::size_t innerRun(Context& c, std::string_view s, bool atEnd, const CommentSink& sink = {}) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    State before = c.state;
    CssUrl beforeUrl = c.cssUrl;
    std::size_t n = innerStep(c, s.substr(pos), atEnd);
    noteComment(sink, before, c.state, s.substr(pos), pos, n);
    if (n == kMore && before == c.state && beforeUrl == c.cssUrl) break;
    pos += n;
  }
  return pos;
}

// ---- HTML --------------------------------------------------------------------

void leaveValue(Context& c) {
  c.state = State::tag;
  c.delim = Delim::none;
  c.attrKind = AttrKind::plain;
  c.urlPart = UrlPart::none;
  c.cssUrl = CssUrl::none;
  c.cssUrlWritten = false;
  c.jsCtx = JsCtx::regexp;
  c.tmplBraces.clear();
  c.regexpClass = false;
  c.cssImport = false;
  c.cssWord.clear();
}

std::size_t attrValue(Context& c, std::string_view s, bool atEnd) {
  std::size_t end = c.delim == Delim::doubleQuote   ? s.find('"')
                    : c.delim == Delim::singleQuote ? s.find('\'')
                                                    : s.find_first_of(" \t\n\f\r>");
  bool closed = end != std::string_view::npos;
  std::string_view content = closed ? s.substr(0, end) : s;
  std::size_t keep = content.size();
  bool danglingEntity = false;
  if (!closed) {
    std::size_t partial = partialEntityStart(content);
    if (partial != std::string_view::npos) {
      if (atEnd) {
        danglingEntity = true;
      } else {
        keep = partial;  // "&am" may become "&amp;" with the next text
      }
    }
  }
  // Script, style and URLs in attributes are read after their character
  // references are decoded, as the browser does.
  Decoded d = decodeAttr(content.substr(0, keep));
  std::size_t used = innerRun(c, d.text, closed || atEnd);
  if (closed) {
    bool quoted = c.delim != Delim::unquoted;
    c.dangling = Dangling::none;
    leaveValue(c);
    return quoted ? end + 1 : end;
  }
  if (danglingEntity) c.dangling = Dangling::entity;
  return used < d.text.size() ? d.rawOffset[used] : keep;
}

// Finds the end tag of element `e` in `s`: the offset of its "<", and whether
// the tag is complete (false when `s` ends inside "</name" or right after it,
// before the character that decides); npos when absent.
std::pair<std::size_t, bool> findEndTag(std::string_view s, Element e) {
  std::string want = "/" + std::string(endTagName(e));
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    std::string_view rest = s.substr(i + 1);
    std::size_t k = std::min(rest.size(), want.size());
    if (!startsWithNoCase(rest.substr(0, k), std::string_view(want).substr(0, k))) continue;
    if (rest.size() <= want.size()) return {i, false};
    char after = rest[want.size()];
    if (isHtmlSpace(after) || after == '/' || after == '>') return {i, true};
  }
  return {std::string_view::npos, false};
}

// Script, style, title and textarea content: up to the element's end tag.
std::size_t elementContent(Context& c, std::string_view s, bool atEnd, const CommentSink& sink) {
  auto [at, complete] = findEndTag(s, c.element);
  bool rcdata = c.state == State::rcdata;
  if (at == std::string_view::npos) {
    return rcdata ? s.size() : innerRun(c, s, atEnd, sink);
  }
  if (!complete) {
    if (!atEnd) return kMore;
    if (!rcdata) innerRun(c, s, true, sink);
    c.dangling = Dangling::tagOpen;
    return s.size();
  }
  if (!rcdata && sink.ranges != nullptr) {
    // The end tag ends the content whatever the code says; its comments are
    // still not written.
    Context content = c;
    innerRun(content, s.substr(0, at), true, sink);
  }
  std::size_t nameSize = endTagName(c.element).size();
  Context endTag;
  endTag.state = State::tag;
  endTag.endTag = true;
  c = std::move(endTag);
  return at + 2 + nameSize;
}

std::size_t text(Context& c, std::string_view s, bool atEnd) {
  std::size_t n = s.size();
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    std::string_view rest = s.substr(i);
    auto open = [&]() -> std::size_t {
      if (!atEnd) return i;  // kMore when nothing comes before it
      c.dangling = Dangling::tagOpen;
      return n;
    };
    if (rest.size() == 1) return open();
    char next = rest[1];
    if (next == '!') {
      if (rest.starts_with("<!--")) {
        std::string_view after = rest.substr(4);
        if (after.starts_with(">")) { return i + 5; }
        if (after.starts_with("->")) { return i + 6; }
        if (after == "-" && !atEnd) return i;
        c.state = State::htmlComment;
        return i + 4;
      }
      if (rest == "<!" || rest == "<!-") return open();
      c.state = State::decl;
      return i + 2;
    }
    if (next == '?') {
      c.state = State::decl;
      return i + 2;
    }
    if (next == '/') {
      if (rest.size() == 2) return open();
      if (isAsciiLetter(rest[2])) {
        c.state = State::tagName;
        c.endTag = true;
        c.name.clear();
        return i + 2;
      }
      c.state = State::decl;  // "</>" and "</ ...>" are bogus comments up to ">"
      return i + 2;
    }
    if (isAsciiLetter(next)) {
      c.state = State::tagName;
      c.endTag = false;
      c.name.clear();
      return i + 1;
    }
  }
  return n;
}

std::size_t htmlComment(Context& c, std::string_view s, bool atEnd) {
  std::size_t a = s.find("-->");
  std::size_t b = s.find("--!>");
  std::size_t end = std::min(a == std::string_view::npos ? a : a + 3, b == std::string_view::npos ? b : b + 4);
  if (end != std::string_view::npos) {
    c.state = State::text;
    return end;
  }
  if (!atEnd) {
    for (std::string_view tail : {"--!", "--", "-"}) {
      if (s.ends_with(tail)) return s.size() - tail.size();
    }
  }
  return s.size();
}

void finishAttrName(Context& c) {
  if (c.nameValues == 0) {
    c.attrKind = c.name.size() > kMaxAttrName ? AttrKind::unsafe : attrKindOf(c.name);
  } else if (c.nameValues == 1 && c.name.empty()) {
    c.attrKind = AttrKind::plain;  // a filtered value is the whole name
  } else {
    c.attrKind = AttrKind::unsafe;  // a value joined to other name text: any kind is possible
  }
}

std::size_t tagName(Context& c, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !isHtmlSpace(s[i]) && s[i] != '/' && s[i] != '>') {
    if (c.name.size() <= kMaxTagName) c.name.push_back(lower(s[i]));
    ++i;
  }
  if (i == s.size()) return i;
  c.element = c.endTag ? Element::none : elementOf(c.name);
  c.state = State::tag;
  return i;
}

std::size_t tag(Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (isHtmlSpace(ch) || ch == '/') continue;
    if (ch == '>') {
      Element e = c.element;
      leaveValue(c);
      c.endTag = false;
      c.name.clear();
      c.element = e;
      switch (e) {
        case Element::script: c.state = State::js; break;
        case Element::style: c.state = State::css; break;
        case Element::title:
        case Element::textarea: c.state = State::rcdata; break;
        case Element::none: c.state = State::text; break;
      }
      return i + 1;
    }
    c.state = State::attrName;
    c.name.clear();
    c.nameValues = 0;
    return i;
  }
  return s.size();
}

std::size_t attrName(Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    // A "=" as the first character belongs to the name.
    if (isHtmlSpace(ch) || ch == '/' || ch == '>' || (ch == '=' && (i > 0 || !c.name.empty() || c.nameValues > 0))) {
      finishAttrName(c);
      if (ch == '=') {
        c.state = State::beforeValue;
        return i + 1;
      }
      c.state = isHtmlSpace(ch) ? State::afterName : State::tag;
      return i;
    }
    if (c.name.size() <= kMaxAttrName) c.name.push_back(lower(ch));
  }
  return s.size();
}

std::size_t afterName(Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (isHtmlSpace(ch)) continue;
    if (ch == '=') {
      c.state = State::beforeValue;
      return i + 1;
    }
    c.state = State::tag;  // "/", ">" or the next attribute
    c.attrKind = AttrKind::plain;
    return i;
  }
  return s.size();
}

std::size_t beforeValue(Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (isHtmlSpace(ch)) continue;
    if (ch == '"' || ch == '\'') {
      enterAttrValue(c, ch == '"' ? Delim::doubleQuote : Delim::singleQuote);
      return i + 1;
    }
    if (ch == '>') {
      leaveValue(c);
      return i;
    }
    enterAttrValue(c, Delim::unquoted);
    return i;
  }
  return s.size();
}

std::size_t step(Context& c, std::string_view s, bool atEnd, const CommentSink& sink) {
  if (c.delim != Delim::none) return attrValue(c, s, atEnd);
  switch (c.state) {
    case State::text: return text(c, s, atEnd);
    case State::decl: {
      std::size_t end = s.find('>');
      if (end == std::string_view::npos) return s.size();
      c.state = State::text;
      return end + 1;
    }
    case State::htmlComment: return htmlComment(c, s, atEnd);
    case State::tagName: return tagName(c, s);
    case State::tag: return tag(c, s);
    case State::attrName: return attrName(c, s);
    case State::afterName: return afterName(c, s);
    case State::beforeValue: return beforeValue(c, s);
    default: return elementContent(c, s, atEnd, sink);  // rcdata, script and style content
  }
}

}  // namespace

void enterAttrValue(Context& c, Delim delim) {
  c.delim = delim;
  c.urlPart = UrlPart::none;
  c.cssUrl = CssUrl::none;
  c.cssUrlWritten = false;
  c.jsCtx = JsCtx::regexp;
  c.tmplBraces.clear();
  c.cssImport = false;
  c.cssWord.clear();
  switch (c.attrKind) {
    case AttrKind::plain: c.state = State::attr; break;
    case AttrKind::unsafe: c.state = State::attrUnsafe; break;
    case AttrKind::url:
    case AttrKind::srcset: c.state = State::url; break;
    case AttrKind::script: c.state = State::js; break;
    case AttrKind::style: c.state = State::css; break;
  }
}

void advanceOverCssValue(Context& c, std::string_view value) {
  if (c.state == State::css) cssCode(c, value, true);
}

std::size_t advance(Context& c, std::string_view text, bool atEnd, CommentRanges* comments) {
  c.dangling = Dangling::none;
  std::size_t pos = 0;
  while (pos < text.size()) {
    State state = c.state;
    Delim delim = c.delim;
    CssUrl cssUrl = c.cssUrl;
    CommentSink sink{comments, pos};
    // Comments inside attribute values stay: they are code the attribute runs.
    if (delim != Delim::none) sink.ranges = nullptr;
    std::size_t n = step(c, text.substr(pos), atEnd, sink);
    // Element text and HTML comments are read here; script and style content
    // notes its own comments.
    if (state == State::text || state == State::htmlComment) {
      if (state == State::text && n > 0) {
        // A comment right after "<" is written: left out, it would join the
        // "<" to the text after it ("<<!-- -->a" would become "<a").
        std::size_t opener = c.state == State::htmlComment ? 4
                             : text.substr(pos, n).ends_with("<!-->") ? 5
                             : text.substr(pos, n).ends_with("<!--->") ? 6 : 0;
        std::size_t start = pos + n - opener;
        if (opener > 0 && start > 0 && text[start - 1] == '<') c.keptComment = true;
      }
      if (!c.keptComment) noteComment(sink, state, c.state, text.substr(pos), 0, n);
      if (c.state == State::text) c.keptComment = false;
    }
    if (n == kMore && state == c.state && delim == c.delim && cssUrl == c.cssUrl) break;
    pos += n;
  }
  return pos;
}

AttrKind attrKindOf(std::string_view rawName) {
  std::string name = toLowerView(rawName);
  bool dataPrefix = false;
  if (std::size_t colon = name.rfind(':'); colon != std::string::npos) {
    if (name.starts_with("xmlns")) return AttrKind::url;
    name.erase(0, colon + 1);  // xlink:href is href
  }
  if (name.starts_with("data-")) {
    name.erase(0, 5);
    dataPrefix = true;
  }
  if (!dataPrefix) {
    if (name.starts_with("on")) return AttrKind::script;
    if (name == "style") return AttrKind::style;
  }
  if (name == "srcset") return AttrKind::srcset;
  static constexpr std::array kUrlNames = {
      "action",   "archive", "background", "cite",     "classid",  "codebase", "data",
      "formaction", "href",  "icon",       "longdesc", "manifest", "poster",   "profile",
      "src",      "usemap",  "xmlns"};
  for (std::string_view u : kUrlNames) {
    if (name == u) return AttrKind::url;
  }
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::url;
  }
  return AttrKind::plain;
}

std::string contextName(const Context& c) {
  std::string out;
  auto urlName = [&] {
    if (c.cssUrl == CssUrl::unquoted) out = "css-url";
    else if (c.cssUrl == CssUrl::doubleQuote) out = "css-url-dqstr";
    else if (c.cssUrl == CssUrl::singleQuote) out = "css-url-sqstr";
    else out = c.attrKind == AttrKind::srcset ? "srcset" : "url";
    out += c.urlPart == UrlPart::none ? "-start" : c.urlPart == UrlPart::queryOrFrag ? "-query" : "";
  };
  switch (c.state) {
    case State::text: out = "text"; break;
    case State::rcdata: out = c.element == Element::title ? "rcdata-title" : "rcdata-textarea"; break;
    case State::decl: out = "decl"; break;
    case State::htmlComment: out = "html-comment"; break;
    case State::tagName: out = "tag-name"; break;
    case State::tag: out = "tag"; break;
    case State::attrName: out = "attr-name"; break;
    case State::afterName: out = "after-name"; break;
    case State::beforeValue: out = "before-value"; break;
    case State::attr: out = "attr"; break;
    case State::attrUnsafe: out = "attr-unsafe"; break;
    case State::url: urlName(); break;
    case State::js: out = c.jsCtx == JsCtx::divOp ? "js-div" : "js"; break;
    case State::jsDqStr: out = "js-dq-str"; break;
    case State::jsSqStr: out = "js-sq-str"; break;
    case State::jsTmplLit: out = "js-tmpl"; break;
    case State::jsRegexp: out = c.regexpClass ? "js-regexp-class" : "js-regexp"; break;
    case State::jsLineCmt: out = "js-line-comment"; break;
    case State::jsBlockCmt: out = "js-block-comment"; break;
    case State::css: out = "css"; break;
    case State::cssDqStr: out = "css-dq-str"; break;
    case State::cssSqStr: out = "css-sq-str"; break;
    case State::cssBlockCmt: out = "css-comment"; break;
  }
  bool inTag = c.state == State::tagName || c.state == State::tag || c.state == State::attrName ||
               c.state == State::afterName || c.state == State::beforeValue;
  if (inTag && c.endTag) out = "end-" + out;
  if (inTag && c.element != Element::none && !c.endTag) {
    out += ":";
    out += endTagName(c.element);
  }
  if (c.state == State::afterName || c.state == State::beforeValue) {
    static constexpr std::array kKinds = {"", "-url", "-srcset", "-js", "-css", "-unsafe"};
    out += kKinds[static_cast<std::size_t>(c.attrKind)];
  }
  if (c.delim == Delim::doubleQuote) out += "-dq";
  if (c.delim == Delim::singleQuote) out += "-sq";
  if (c.delim == Delim::unquoted) out += "-uq";
  return out;
}

}  // namespace htmltemplate::detail
