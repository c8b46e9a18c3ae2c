// A second reading of a rendered page, independent of the escaper: it walks
// the page as a browser's tokenizer would (tags, attribute values, raw text
// of script and style, CSS strings, url() and @import) and, at each offset
// where a printed value begins, says whether that value begins a URL: the
// value of an href or src attribute, or what url( or @import names, with
// only white space (typed, or as a character reference) before it, which the
// browser strips before it reads the scheme. A value that begins a URL must
// not begin with a scheme that runs or smuggles content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url_oracle {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isAlnum(char c) { return isLetter(c) || (c >= '0' && c <= '9'); }

inline bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// The character a reference at s[0] == '&' stands for, and its length; 0 when
// it is none this reading knows. Only what matters here: numbers, the white
// space names, and the few names that spell URL characters.
inline std::pair<unsigned, std::size_t> reference(std::string_view s) {
  if (s.size() >= 3 && s[1] == '#') {
    bool hex = s[2] == 'x' || s[2] == 'X';
    std::size_t i = hex ? 3 : 2;
    unsigned value = 0;
    std::size_t digits = 0;
    for (; i < s.size(); ++i, ++digits) {
      char c = lower(s[i]);
      int d = (c >= '0' && c <= '9') ? c - '0' : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) break;
      if (value < 0x110000) value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
    }
    if (digits == 0) return {0, 0};
    if (i < s.size() && s[i] == ';') ++i;
    // A reference to NUL, a surrogate or past Unicode is U+FFFD, which no URL strips.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) value = 0xFFFD;
    return {value, i};
  }
  static constexpr std::pair<std::string_view, char> kNames[] = {
      {"&Tab;", '\t'}, {"&NewLine;", '\n'}, {"&colon;", ':'}, {"&amp;", '&'}, {"&quot;", '"'},
      {"&apos;", '\''}, {"&lpar;", '('}, {"&rpar;", ')'}, {"&sol;", '/'},   {"&bsol;", '\\'},
  };
  for (const auto& [name, c] : kNames) {
    if (s.starts_with(name)) return {static_cast<unsigned char>(c), name.size()};
  }
  return {0, 0};
}

// Attribute text with its references decoded.
inline std::string decodeReferences(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      auto [c, n] = reference(s.substr(i));
      if (n > 0) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// CSS text with its escapes decoded ("\3a " and "\:" are ":").
inline std::string decodeCss(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    ++i;
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && i - start < 6 && std::string_view("0123456789abcdefABCDEF").find(s[i]) != std::string_view::npos) {
      char c = lower(s[i++]);
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (i == start) {
      out += s[i++];
      continue;
    }
    if (i < s.size() && isSpace(s[i])) ++i;
    out += value < 0x80 ? static_cast<char>(value) : '?';
  }
  return out;
}

// Whether a URL's text begins with a scheme that runs script or smuggles a
// document or style sheet.
inline bool hasHostileScheme(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  std::string_view rest = url.substr(i);
  return startsWithNoCase(rest, "javascript:") || startsWithNoCase(rest, "vbscript:") || startsWithNoCase(rest, "data:");
}

// A printed value: where it starts in the page and how long it is.
struct Span {
  std::size_t at;
  std::size_t size;
};

// The first printed value that begins a URL with a hostile scheme, or null.
// `values` are in page order.
class Reader {
 public:
  explicit Reader(std::string_view page) : page_(page) {}

  const Span* findHostile(const std::vector<Span>& values) {
    std::size_t next = 0;
    std::size_t i = 0;
    while (true) {
      // Moves that read nothing (into an unquoted value, out of a tag) are
      // taken first, so the state at `i` is the one the next byte meets.
      while (i < page_.size()) {
        Reader before = *this;
        if (step(i) != i) {
          *this = std::move(before);
          break;
        }
      }
      while (next < values.size() && values[next].at < i) ++next;  // inside a stretch read at once
      // Several values may start at one offset (empty ones); each is judged.
      while (next < values.size() && values[next].at == i) {
        const Span& v = values[next++];
        if (v.size > 0 && urlStart_ && hostile(page_.substr(v.at, v.size))) return &v;
      }
      if (i >= page_.size()) return nullptr;
      i = step(i);
    }
  }

 private:
  enum class State { text, tag, attrName, afterName, beforeValue, value, raw, comment };

  bool hostile(std::string_view value) const {
    std::string text = inAttr_ ? decodeReferences(value) : std::string(value);
    if (inCss_) text = decodeCss(text);
    return hasHostileScheme(text);
  }

  // Reads the page at i; returns where the next step starts. Sets urlStart_
  // when the page at that point begins a URL.
  std::size_t step(std::size_t i) {
    char c = page_[i];
    switch (state_) {
      case State::text:
        urlStart_ = false;
        if (c == '<' && page_.substr(i).starts_with("<!--")) {
          state_ = State::comment;
          return i + 4;
        }
        if (c == '<' && i + 1 < page_.size() &&
            (page_[i + 1] == '!' || page_[i + 1] == '?' ||
             (page_[i + 1] == '/' && !(i + 2 < page_.size() && isLetter(page_[i + 2]))))) {
          // "<!DOCTYPE", "<?...", "</ ...": a bogus comment up to ">".
          std::size_t end = page_.find('>', i);
          return end == std::string_view::npos ? page_.size() : end + 1;
        }
        if (c == '<' && i + 1 < page_.size() && (isLetter(page_[i + 1]) || page_[i + 1] == '/')) {
          std::size_t j = i + 1 + (page_[i + 1] == '/');
          std::size_t end = j;
          while (end < page_.size() && !isSpace(page_[end]) && page_[end] != '/' && page_[end] != '>') ++end;
          tagName_.clear();
          for (std::size_t k = j; k < end; ++k) tagName_ += lower(page_[k]);
          endTag_ = page_[i + 1] == '/';
          state_ = State::tag;
          return end;
        }
        return i + 1;
      case State::comment: {
        std::size_t end = page_.find("-->", i);
        state_ = State::text;
        return end == std::string_view::npos ? page_.size() : end + 3;
      }
      case State::tag:
        urlStart_ = false;
        if (isSpace(c) || c == '/') return i + 1;
        if (c == '>') {
          bool raw = !endTag_ && (tagName_ == "script" || tagName_ == "style" || tagName_ == "title" ||
                                  tagName_ == "textarea");
          state_ = raw ? State::raw : State::text;
          rawName_ = tagName_;
          inCss_ = raw && tagName_ == "style";
          css_ = Css{};
          return i + 1;
        }
        attr_.clear();
        state_ = State::attrName;
        return i;
      case State::attrName:
        if (isSpace(c) || c == '/' || c == '>' || (c == '=' && !attr_.empty())) {
          state_ = c == '=' ? State::beforeValue : State::afterName;
          return c == '=' ? i + 1 : i;
        }
        attr_ += lower(c);
        return i + 1;
      case State::afterName:
        if (isSpace(c)) return i + 1;
        if (c == '=') {
          state_ = State::beforeValue;
          return i + 1;
        }
        state_ = State::tag;
        return i;
      case State::beforeValue:
        if (isSpace(c)) return i + 1;
        if (c == '>') {  // "href=>": the attribute is empty and the tag ends
          state_ = State::text;
          return i + 1;
        }
        quote_ = (c == '"' || c == '\'') ? c : '\0';
        state_ = State::value;
        inAttr_ = true;
        urlAttr_ = attr_ == "href" || attr_ == "src" || attr_.ends_with(":href");
        inCss_ = attr_ == "style";
        css_ = Css{};
        urlStart_ = urlAttr_;
        return quote_ != '\0' ? i + 1 : i;
      case State::value:
        if ((quote_ != '\0' && c == quote_) || (quote_ == '\0' && (isSpace(c) || c == '>'))) {
          state_ = State::tag;
          inAttr_ = inCss_ = urlAttr_ = urlStart_ = false;
          return quote_ != '\0' ? i + 1 : i;
        }
        if (urlAttr_) {
          if (urlStart_ && static_cast<unsigned char>(c) <= 0x20) return i + 1;
          if (urlStart_ && c == '&') {
            auto [value, n] = reference(page_.substr(i));
            if (n > 0 && value <= 0x20) return i + n;
          }
          urlStart_ = false;
          return i + 1;
        }
        if (inCss_) return cssStep(i, true);
        return i + 1;
      case State::raw: {
        std::string want = "</" + rawName_;
        if (startsWithNoCase(page_.substr(i), want)) {
          std::size_t after = i + want.size();
          if (after >= page_.size() || isSpace(page_[after]) || page_[after] == '/' || page_[after] == '>') {
            state_ = State::tag;
            endTag_ = true;
            tagName_ = rawName_;
            inCss_ = urlStart_ = false;
            return after;
          }
        }
        if (inCss_) return cssStep(i, false);
        urlStart_ = false;
        return i + 1;
      }
    }
    return i + 1;
  }

  // CSS, as far as URLs go: comments, strings, url( and @import.
  struct Css {
    enum class Mode { code, comment, string, url, importWait } mode = Mode::code;
    char quote = '\0';
    // The name being read in code, escapes decoded and lower-cased, while it
    // can still be "url" or "@import"; "~" for any other name, number or hash.
    std::string word;
  };

  static bool isCssName(char c) {
    return isAlnum(c) || c == '_' || c == '-' || c == '\0' || static_cast<unsigned char>(c) >= 0x80;
  }
  static bool isHex(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); }

  static void extendWord(std::string& word, unsigned ch) {
    if (word == "~") return;
    if (ch == 0 || ch >= 0x80) {
      word = "~";
      return;
    }
    word += lower(static_cast<char>(ch));
    std::string_view target = word[0] == '@' ? "@import" : "url";
    if (word.size() > target.size() || target.substr(0, word.size()) != word) word = "~";
  }

  // The character at j as style code reads it (in an attribute, after its
  // reference is decoded) and how many bytes it takes; 0 at the end.
  std::pair<char, std::size_t> cssChar(std::size_t j, bool inAttr) const {
    if (j >= page_.size()) return {'\0', 0};
    if (inAttr && page_[j] == '&') {
      auto [value, len] = reference(page_.substr(j));
      if (len > 0) return {value < 0x80 ? static_cast<char>(value) : '?', len};
    }
    return {page_[j], 1};
  }

  // A CSS escape whose backslash is at i and takes n bytes: the character it
  // stands for and where it ends; a backslash before a line break escapes no
  // character (it continues a string past the line break).
  struct Escape {
    unsigned ch;
    std::size_t end;
    bool lineBreak;
  };
  Escape cssEscape(std::size_t i, std::size_t n, bool inAttr) const {
    std::size_t j = i + n;
    auto [c, len] = cssChar(j, inAttr);
    if (len == 0) return {0xFFFD, j, false};
    if (c == '\n' || c == '\r' || c == '\f') {
      std::size_t end = j + len;
      if (auto [next, m] = cssChar(end, inAttr); c == '\r' && m > 0 && next == '\n') end += m;
      return {'\n', end, true};
    }
    if (!isHex(c)) return {static_cast<unsigned char>(c), j + len, false};
    unsigned value = 0;
    for (int digits = 0; digits < 6; ++digits) {
      auto [d, m] = cssChar(j, inAttr);
      if (m == 0 || !isHex(d)) break;
      value = value * 16 + static_cast<unsigned>(d <= '9' ? d - '0' : lower(d) - 'a' + 10);
      j += m;
    }
    if (auto [w, m] = cssChar(j, inAttr); m > 0 && isSpace(w)) {
      j += m;
      if (auto [next, k] = cssChar(j, inAttr); w == '\r' && k > 0 && next == '\n') j += k;
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
    return {value, j, false};
  }

  std::size_t cssStep(std::size_t i, bool inAttr) {
    // In an attribute the CSS is read after its references are decoded.
    char c = page_[i];
    std::size_t n = 1;
    if (inAttr && c == '&') {
      auto [value, len] = reference(page_.substr(i));
      if (len > 0) {
        c = value < 0x80 ? static_cast<char>(value) : '?';
        n = len;
      }
    }
    std::string_view rest = page_.substr(i);
    switch (css_.mode) {
      case Css::Mode::comment:
        urlStart_ = false;
        if (rest.starts_with("*/")) {
          css_.mode = afterComment_;
          return i + 2;
        }
        return i + n;
      case Css::Mode::string:
      case Css::Mode::url:
        if (c == '\\') {
          Escape e = cssEscape(i, n, inAttr);
          // Escaped white space where a URL starts is stripped like typed
          // white space; a line break after the backslash continues a string
          // and makes an unquoted url( a bad URL.
          bool strip = e.lineBreak ? css_.quote != '\0' : e.ch <= 0x20;
          if (!(css_.mode == Css::Mode::url && strip)) urlStart_ = false;
          return e.end;
        }
        // A line break ends a string (as a bad string), but not an unquoted
        // url(, which runs to its ")" (a bad URL past white space).
        if ((css_.quote != '\0' && (c == css_.quote || c == '\n' || c == '\r' || c == '\f')) ||
            (css_.quote == '\0' && c == ')')) {
          css_.mode = Css::Mode::code;
          urlStart_ = false;
          return i + n;
        }
        // Before a URL's first character: the URL parser strips controls and
        // spaces from a quoted url( or @import string, but an unquoted url(
        // skips only white space, and any other control makes it a bad URL,
        // which loads nothing (as Chromium does).
        if (css_.mode == Css::Mode::url && urlStart_ && static_cast<unsigned char>(c) <= 0x20) {
          if (css_.quote == '\0' && !isSpace(c)) urlStart_ = false;
          return i + n;
        }
        if (css_.mode == Css::Mode::url && urlStart_ && css_.quote == '\0' && (c == '"' || c == '\'')) {
          css_.quote = c;
          return i + n;
        }
        urlStart_ = false;
        return i + n;
      case Css::Mode::importWait:
        if (isSpace(c)) return i + n;
        if (rest.starts_with("/*")) {
          afterComment_ = Css::Mode::importWait;
          css_.mode = Css::Mode::comment;
          return i + 2;
        }
        if (c == '"' || c == '\'') {
          css_.mode = Css::Mode::url;
          css_.quote = c;
          urlStart_ = true;
          return i + n;
        }
        css_.mode = Css::Mode::code;
        return i;
      case Css::Mode::code:
        urlStart_ = false;
        if (!css_.word.empty()) {
          if (isCssName(c)) {
            extendWord(css_.word, static_cast<unsigned char>(c));
            return i + n;
          }
          if (c == '\\') {
            Escape e = cssEscape(i, n, inAttr);
            if (!e.lineBreak) {
              extendWord(css_.word, e.ch);
              return e.end;
            }
          }
          if (c == '(' && css_.word == "url") {
            css_.word.clear();
            css_.mode = Css::Mode::url;
            css_.quote = '\0';
            urlStart_ = true;
            return i + n;
          }
          bool import = css_.word == "@import";
          css_.word.clear();
          if (import) {
            css_.mode = Css::Mode::importWait;
            return i;
          }
        }
        if (rest.starts_with("/*")) {
          afterComment_ = Css::Mode::code;
          css_.mode = Css::Mode::comment;
          return i + 2;
        }
        if (c == '"' || c == '\'') {
          css_.mode = Css::Mode::string;
          css_.quote = c;
          return i + n;
        }
        if (c == '@') {
          css_.word = "@";
          return i + n;
        }
        if (c == '#' || (c >= '0' && c <= '9')) {
          css_.word = "~";  // a hash, or a number and its unit
          return i + n;
        }
        if (isCssName(c)) {
          extendWord(css_.word, static_cast<unsigned char>(c));
          return i + n;
        }
        if (c == '\\') {
          Escape e = cssEscape(i, n, inAttr);
          if (e.lineBreak) return i + n;
          extendWord(css_.word, e.ch);
          return e.end;
        }
        return i + n;
    }
    return i + n;
  }

  std::string_view page_;
  State state_ = State::text;
  std::string tagName_;
  std::string rawName_;
  std::string attr_;
  bool endTag_ = false;
  char quote_ = '\0';
  bool inAttr_ = false;
  bool inCss_ = false;
  bool urlAttr_ = false;
  bool urlStart_ = false;
  Css css_;
  Css::Mode afterComment_ = Css::Mode::code;
};

}  // namespace url_oracle
