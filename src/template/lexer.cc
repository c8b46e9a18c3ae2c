#include "template/lexer.h"

#include <cstdio>

#include "template/printf.h"
#include "template/utf8.h"

namespace tmpl::detail {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters, digits and '_'; bytes of multi-byte characters count as letters,
// so names may be written in any script.
bool isAlphaNumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

TokenType keyword(std::string_view word) {
  static constexpr std::pair<std::string_view, TokenType> kKeywords[] = {
      {"block", TokenType::kwBlock},       {"break", TokenType::kwBreak}, {"continue", TokenType::kwContinue},
      {"define", TokenType::kwDefine},     {"else", TokenType::kwElse},   {"end", TokenType::kwEnd},
      {"if", TokenType::kwIf},             {"nil", TokenType::kwNil},     {"range", TokenType::kwRange},
      {"template", TokenType::kwTemplate}, {"with", TokenType::kwWith},   {"true", TokenType::boolean},
      {"false", TokenType::boolean},
  };
  for (const auto& [name, type] : kKeywords) {
    if (name == word) return type;
  }
  return TokenType::identifier;
}

std::string describeRune(char32_t r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string text = buf;
  if (isPrintableRune(r)) {
    text += " '";
    appendRune(text, r);
    text += '\'';
  }
  return text;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::vector<Token> run() {
    while (!done_) lexText();
    return std::move(tokens_);
  }

 private:
  bool startsWith(std::size_t at, std::string_view prefix) const {
    return at <= text_.size() && text_.substr(at).starts_with(prefix);
  }

  int lineAt(std::size_t pos) {
    for (; lineCursor_ < pos && lineCursor_ < text_.size(); ++lineCursor_) {
      if (text_[lineCursor_] == '\n') ++line_;
    }
    return line_;
  }

  void emit(TokenType type, std::size_t start, std::size_t end) {
    tokens_.push_back(Token{type, start, lineAt(start), text_.substr(start, end - start), {}});
  }

  void fail(std::size_t at, std::string message) {
    tokens_.push_back(Token{TokenType::error, at, lineAt(at), {}, std::move(message)});
    done_ = true;
  }

  // " -}}" or "}}" at `at`: the length of the closing delimiter, 0 if none.
  std::size_t rightDelimAt(std::size_t at, bool& trim) const {
    trim = false;
    if (at + 1 < text_.size() && isSpace(text_[at]) && text_[at + 1] == '-' && startsWith(at + 2, kRightDelim)) {
      trim = true;
      return 2 + kRightDelim.size();
    }
    return startsWith(at, kRightDelim) ? kRightDelim.size() : 0;
  }

  std::size_t skipSpaces(std::size_t at) const {
    while (at < text_.size() && isSpace(text_[at])) ++at;
    return at;
  }

  // Text up to the next "{{", trimmed before a "{{- ".
  void lexText() {
    std::size_t delim = text_.find(kLeftDelim, pos_);
    if (delim == std::string_view::npos) {
      if (pos_ < text_.size()) emit(TokenType::text, pos_, text_.size());
      emit(TokenType::eof, text_.size(), text_.size());
      done_ = true;
      return;
    }
    std::size_t after = delim + kLeftDelim.size();
    bool trim = after + 1 < text_.size() && text_[after] == '-' && isSpace(text_[after + 1]);
    std::size_t end = delim;
    if (trim) {
      while (end > pos_ && isSpace(text_[end - 1])) --end;
      after += 2;
    }
    if (end > pos_) emit(TokenType::text, pos_, end);
    if (startsWith(after, kLeftComment)) {
      lexComment(delim, after);
      return;
    }
    emit(TokenType::leftDelim, delim, delim + kLeftDelim.size());
    pos_ = after;
    lexInsideAction();
  }

  void lexComment(std::size_t delim, std::size_t start) {
    std::size_t close = text_.find(kRightComment, start + kLeftComment.size());
    if (close == std::string_view::npos) {
      fail(delim, "unclosed comment");
      return;
    }
    std::size_t after = close + kRightComment.size();
    bool trim = false;
    std::size_t delimLength = rightDelimAt(after, trim);
    if (delimLength == 0) {
      fail(delim, "comment ends before closing delimiter");
      return;
    }
    pos_ = after + delimLength;
    if (trim) pos_ = skipSpaces(pos_);
  }

  // The words of one action, up to and including its closing delimiter.
  void lexInsideAction() {
    int parenDepth = 0;
    while (!done_) {
      bool trim = false;
      if (std::size_t length = rightDelimAt(pos_, trim); length > 0) {
        if (parenDepth > 0) {
          fail(pos_, "unclosed left paren");
          return;
        }
        std::size_t start = trim ? pos_ + 2 : pos_;
        emit(TokenType::rightDelim, start, pos_ + length);
        pos_ += length;
        if (trim) pos_ = skipSpaces(pos_);
        return;
      }
      if (pos_ >= text_.size()) {
        fail(pos_, "unclosed action");
        return;
      }
      char c = text_[pos_];
      std::size_t start = pos_;
      if (isSpace(c)) {
        lexSpace();
      } else if (c == '=') {
        emit(TokenType::assign, start, ++pos_);
      } else if (c == ':') {
        if (!startsWith(pos_, ":=")) {
          fail(pos_, "expected :=");
          return;
        }
        pos_ += 2;
        emit(TokenType::declare, start, pos_);
      } else if (c == '|') {
        emit(TokenType::pipe, start, ++pos_);
      } else if (c == '"') {
        lexQuote('"', TokenType::string, "unterminated quoted string");
      } else if (c == '\'') {
        lexQuote('\'', TokenType::charConstant, "unterminated character constant");
      } else if (c == '`') {
        lexRawQuote();
      } else if (c == '$') {
        lexWord(TokenType::variable);
      } else if (c == '.' && !(pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]))) {
        lexWord(TokenType::field);
      } else if (c == '.' || c == '+' || c == '-' || isDigit(c)) {
        lexNumber();
      } else if (isAlphaNumeric(c)) {
        lexWord(TokenType::identifier);
      } else if (c == '(') {
        ++parenDepth;
        emit(TokenType::leftParen, start, ++pos_);
      } else if (c == ')') {
        if (--parenDepth < 0) {
          fail(pos_, "unexpected right paren");
          return;
        }
        emit(TokenType::rightParen, start, ++pos_);
      } else if (static_cast<unsigned char>(c) < 0x7F && c >= 0x20) {
        emit(TokenType::character, start, ++pos_);
      } else {
        fail(pos_, "unrecognized character in action: " + describeRune(decodeRune(text_, pos_).rune));
        return;
      }
    }
  }

  // Spaces, leaving a " -}}" for the closing delimiter.
  void lexSpace() {
    std::size_t start = pos_;
    std::size_t end = skipSpaces(pos_);
    bool trim = false;
    if (end > start && rightDelimAt(end - 1, trim) > 0 && trim) {
      --end;  // the last space belongs to the trim marker
    }
    pos_ = end;
    if (end > start) emit(TokenType::space, start, end);
  }

  void lexQuote(char quote, TokenType type, const char* unterminated) {
    std::size_t start = pos_++;
    while (true) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') {
        fail(start, unterminated);
        return;
      }
      char c = text_[pos_++];
      if (c == '\\') {
        if (pos_ >= text_.size() || text_[pos_] == '\n') {
          fail(start, unterminated);
          return;
        }
        ++pos_;
      } else if (c == quote) {
        break;
      }
    }
    emit(type, start, pos_);
  }

  void lexRawQuote() {
    std::size_t start = pos_;
    std::size_t close = text_.find('`', pos_ + 1);
    if (close == std::string_view::npos) {
      fail(start, "unterminated raw quoted string");
      return;
    }
    pos_ = close + 1;
    emit(TokenType::rawString, start, pos_);
  }

  // A word may end only where something else begins.
  bool atTerminator() const {
    if (pos_ >= text_.size()) return true;
    char c = text_[pos_];
    if (isSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(') return true;
    return startsWith(pos_, kRightDelim);
  }

  // A field (".x"), a variable ("$x") or an identifier or keyword.
  void lexWord(TokenType type) {
    std::size_t start = pos_;
    if (type != TokenType::identifier) ++pos_;  // the '.' or '$'
    while (pos_ < text_.size() && isAlphaNumeric(text_[pos_])) ++pos_;
    if (!atTerminator()) {
      fail(pos_, "bad character " + describeRune(decodeRune(text_, pos_).rune));
      return;
    }
    if (type == TokenType::field && pos_ == start + 1) type = TokenType::dot;
    if (type == TokenType::identifier) type = keyword(text_.substr(start, pos_ - start));
    emit(type, start, pos_);
  }

  bool accept(std::string_view valid) {
    if (pos_ < text_.size() && valid.find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }

  void acceptRun(std::string_view valid) {
    while (accept(valid)) {
    }
  }

  // The shape of a number, with an optional "i" that makes it imaginary;
  // false when a letter or digit follows it.
  bool scanNumber() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    if (pos_ < text_.size() && isAlphaNumeric(text_[pos_])) {
      ++pos_;
      return false;
    }
    return true;
  }

  // A number; its value is read by the parser. "1+2i" (no spaces, ending in
  // "i") is one complex constant.
  void lexNumber() {
    std::size_t start = pos_;
    bool good = scanNumber();
    if (good && pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      good = scanNumber() && text_[pos_ - 1] == 'i';
    }
    if (!good) {
      fail(start, "bad number syntax: " + quoteString(text_.substr(start, pos_ - start)));
      return;
    }
    emit(TokenType::number, start, pos_);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t lineCursor_ = 0;
  int line_ = 1;
  bool done_ = false;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> lex(std::string_view text) { return Lexer(text).run(); }

std::string describeToken(const Token& token) {
  switch (token.type) {
    case TokenType::eof: return "EOF";
    case TokenType::error: return token.message;
    case TokenType::kwBlock:
    case TokenType::kwBreak:
    case TokenType::kwContinue:
    case TokenType::kwDefine:
    case TokenType::kwElse:
    case TokenType::kwEnd:
    case TokenType::kwIf:
    case TokenType::kwRange:
    case TokenType::kwTemplate:
    case TokenType::kwWith: return "<" + std::string(token.text) + ">";
    default: break;
  }
  if (token.text.size() > 10) {
    std::string_view head = token.text.substr(0, 10);
    return quoteString(head) + "...";
  }
  return quoteString(token.text);
}

}  // namespace tmpl::detail
