// Splits template text into tokens: text runs, and inside "{{" ... "}}" the
// words of an action. Trim markers ("{{- " and " -}}") are applied here, to
// the text beside them, and comments ("{{/* ... */}}") are dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl::detail {

enum class TokenType {
  text,          // template text between actions
  leftDelim,     // "{{"
  rightDelim,    // "}}"
  space,         // a run of white space inside an action
  field,         // ".Name"
  variable,      // "$" or "$name"
  identifier,    // a function name
  dot,           // "."
  boolean,       // true, false
  string,        // "quoted", with its quotes
  rawString,     // `raw`, with its back quotes
  charConstant,  // 'c', with its quotes
  number,
  pipe,          // "|"
  leftParen,
  rightParen,
  declare,       // ":="
  assign,        // "="
  character,     // any other printable ASCII character, such as ","
  // keywords
  kwBlock,
  kwBreak,
  kwContinue,
  kwDefine,
  kwElse,
  kwEnd,
  kwIf,
  kwNil,
  kwRange,
  kwTemplate,
  kwWith,
  eof,
  error,  // `text` is the message; always the last token
};

struct Token {
  TokenType type;
  std::size_t pos;   // byte offset in the template text
  int line;          // 1-based line of `pos`
  std::string_view text;  // the token's bytes (a view into the template text)
  std::string message;    // error tokens only
};

// All tokens of `text`, ending with an eof or an error token. The views point
// into `text`, which must outlive the tokens.
[[nodiscard]] std::vector<Token> lex(std::string_view text);

// How a token is named in a parse error: "EOF", "<end>", or the quoted text.
[[nodiscard]] std::string describeToken(const Token& token);

}  // namespace tmpl::detail
