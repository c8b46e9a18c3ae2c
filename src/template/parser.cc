/*
 * Turns template text into a tree of nodes by recursive descent over the tokens from lex().
 * parseTree copies the text into a new Tree, then a Parser walks the tokens with one index:
 * itemList gathers nodes up to an {{end}} or {{else}}, action picks the construct, and pipeline,
 * command, operand and term read what stands between the delimiters. Named templates go to
 * tree.defines, the main text to tree.root. Variable scope, range depth and nesting depth are
 * shared members that constructs change on entry and put back on exit. The first error is thrown
 * and ends the parse.
 */
#include "template/parser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "template/lexer.h"
#include "template/printf.h"
#include "template/utf8.h"

namespace tmpl::detail {
namespace {

// Thrown inside the parser only; parseTree turns it into an Error.
struct ParseFailure {
  int line;
  std::string message;
};

// Returns -1 for a character that is no hex digit. Callers with a smaller base must still compare
// the result with it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the escape after a backslash at body[i]; appends its bytes. False
// when malformed. `quote` is the delimiter of the literal being read.
bool readEscape(std::string_view body, std::size_t& i, char quote, std::string& out) {
  // On entry i is just past the backslash; on success it is just past the escape. After a failure
  // both i and `out` may have changed already.
  if (i >= body.size()) return false;
  char c = body[i++];
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      // Only the literal's own delimiter may be escaped: \" is malformed in a character constant,
      // and \' in a string.
      if (c != quote) return false;
      out += c;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed, so "\x414" is the byte 0x41 followed by a plain "4". Eight hex
      // digits, the longest form, just fill the 32-bit value.
      std::size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + digits > body.size()) return false;
      std::uint32_t value = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        int h = hexValue(body[i + k]);
        if (h < 0) return false;
        value = value * 16 + static_cast<std::uint32_t>(h);
      }
      i += digits;
      if (c == 'x') {
        // A byte in a string; in a character constant, the code point.
        if (quote == '\'') {
          appendRune(out, value);
        } else {
          // The byte goes in as it is, so "\xff" adds one byte that is not valid UTF-8 by itself,
          // while '\xff' above becomes the two-byte encoding of U+00FF.
          out += static_cast<char>(value);
        }
        return true;
      }
      // Surrogate halves and values above the last Unicode code point have no UTF-8 encoding.
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
      appendRune(out, value);
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        // An octal escape has exactly three digits; the first is already in c, so two more must
        // follow. \101 gives 1, 8, 65, the letter A.
        if (i + 2 > body.size()) return false;
        std::uint32_t value = static_cast<std::uint32_t>(c - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return false;
          value = value * 8 + static_cast<std::uint32_t>(d - '0');
        }
        i += 2;
        // Three octal digits reach 511, more than a byte holds: \377 is 255 and passes, \400 is
        // 256 and fails.
        if (value > 255) return false;
        if (quote == '\'') {
          appendRune(out, value);
        } else {
          out += static_cast<char>(value);
        }
        return true;
      }
      return false;
  }
}

// The value of a quoted string token, with its quotes.
bool unquoteString(std::string_view token, std::string& out) {
  // The token must still have both quotes, so it is at least two bytes long. Text is appended to
  // `out`, which may hold a partial result after a failure.
  std::string_view body = token.substr(1, token.size() - 2);
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] == '\\') {
      ++i;
      if (!readEscape(body, i, '"', out)) return false;
    } else {
      out += body[i++];
    }
  }
  return true;
}

// Raw strings keep every byte but carriage returns.
std::string unquoteRaw(std::string_view token) {
  std::string out;
  for (char c : token.substr(1, token.size() - 2)) {
    if (c != '\r') out += c;
  }
  return out;
}

// The code point of a character constant such as 'a' or '\n'.
bool unquoteChar(std::string_view token, std::int64_t& value) {
  // The constant must hold exactly one character. Escaped or not, it is first turned into UTF-8
  // bytes, so one decode at the end yields the code point for both forms.
  std::string_view body = token.substr(1, token.size() - 2);
  if (body.empty()) return false;
  std::string bytes;
  std::size_t i = 0;
  if (body[0] == '\\') {
    i = 1;
    if (!readEscape(body, i, '\'', bytes)) return false;
  } else {
    DecodedRune d = decodeRune(body, 0);
    i = d.size;
    appendRune(bytes, d.rune);
  }
  // Anything left after the first character makes the constant malformed: for 'ab', i is 1 but the
  // body has 2 bytes.
  if (i != body.size()) return false;
  value = decodeRune(bytes, 0).rune;
  return true;
}

// Digits with each '_' between two digits (or between a base prefix and a digit).
bool stripUnderscores(std::string_view digits, bool afterPrefix, std::string& out) {
  // Digits themselves are not checked here. `afterPrefix` permits a leading '_', so "0x_F" passes
  // as "_F" while a plain "_1" fails. "1__0" fails because the first '_' is followed by another,
  // and "1_" because nothing follows.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (c != '_') {
      out += c;
      continue;
    }
    bool before = i == 0 ? afterPrefix : digits[i - 1] != '_';
    bool after = i + 1 < digits.size() && digits[i + 1] != '_';
    if (!before || !after) return false;
  }
  return true;
}

// How an integer literal reads.
enum class IntegerRead { ok, malformed, overflow };

// An integer literal: decimal, 0x, 0o or leading-0 octal, 0b, with '_' separators.
IntegerRead readInteger(std::string_view text, std::int64_t& value);

// Whether a number literal has the shape of an integer: no fraction, no
// exponent, no "i". Such a literal must read as one, and is never a float.
bool hasIntegerShape(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // The base decides which letters mark a float. "1e3" has an exponent, but in "0x1e" the e is a
  // digit, so that literal is the integer 30; "0x1p4" is a float.
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (body.find_first_of(hex ? ".pPi" : ".eEi") != std::string_view::npos) return false;
  return true;
}

// Works in three steps: strip the sign and base prefix, check each digit, then add up an unsigned
// magnitude to which the sign is applied last. `value` is written only when the result is ok.
IntegerRead readInteger(std::string_view text, std::int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return IntegerRead::malformed;
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. With more characters after it, a leading zero selects another base:
  // "017" is octal 15, and "08" is malformed since 8 is no octal digit.
  if (text.size() > 1 && text[0] == '0') {
    char p = text[1];
    if (p == 'x' || p == 'X') {
      base = 16, text.remove_prefix(2), prefixed = true;
    } else if (p == 'o' || p == 'O') {
      base = 8, text.remove_prefix(2), prefixed = true;
    } else if (p == 'b' || p == 'B') {
      base = 2, text.remove_prefix(2), prefixed = true;
    } else {
      base = 8, text.remove_prefix(1), prefixed = true;
    }
  }
  std::string digits;
  // The empty check catches a bare prefix such as "0x".
  if (!stripUnderscores(text, prefixed, digits) || digits.empty()) return IntegerRead::malformed;
  std::uint64_t magnitude = 0;
  // All digits are checked before the sum, so a literal that is both too long and badly formed is
  // reported as malformed, not as an overflow.
  for (char c : digits) {
    int d = hexValue(c);
    if (d < 0 || d >= base) return IntegerRead::malformed;
  }
  bool tooBig = false;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(hexValue(c));
    // Rearranged from magnitude * base + d > max, which could itself wrap around. The integer
    // division rounds down, and the test is still exact.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / static_cast<std::uint64_t>(base)) {
      tooBig = true;
      break;
    }
    magnitude = magnitude * static_cast<std::uint64_t>(base) + d;
  }
  if (tooBig) return IntegerRead::overflow;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // The negative range reaches one further than the positive: 9223372036854775808 overflows, but
    // with a minus sign it is the smallest int64. That value is set directly, because its
    // magnitude does not fit an int64 that could then be negated.
    if (magnitude > kMaxPositive + 1) return IntegerRead::overflow;
    value = magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return IntegerRead::overflow;
    value = static_cast<std::int64_t>(magnitude);
  }
  return IntegerRead::ok;
}

// Drops '_' separators that stand between digits, then lets strtod read the rest. The copy also
// supplies the terminating zero that strtod needs and a string_view lacks.
bool parseFloat(std::string_view text, double& value) {
  std::string clean;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      bool between = i > 0 && i + 1 < text.size() && hexValue(text[i - 1]) >= 0 && hexValue(text[i + 1]) >= 0;
      if (!between) return false;
      continue;
    }
    clean += text[i];
  }
  if (clean.empty()) return false;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  value = std::strtod(clean.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text must have been consumed
  // for the literal to count as a number.
  if (end != clean.c_str() + clean.size()) return false;
  // Only overflow is refused, as with "1e999". ERANGE is also possible for results too close to
  // zero, and those keep the tiny or zero value strtod returns.
  if (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL)) return false;
  return true;
}

// Whether a list holds nothing but white space, which a later definition may replace.
bool isEmptyList(const List& list) {
  // A list without nodes counts as empty too. Any action makes the list non-empty, even one that
  // would print nothing.
  for (const Node& node : list) {
    if (node.kind != Node::Kind::text) return false;
    if (node.text.find_first_not_of(" \t\r\n") != std::string::npos) return false;
  }
  return true;
}

// Holds the state of one parse. tokens_ does not change after construction, so references and
// pointers to tokens stay valid throughout. Since errors leave by exception without restoring the
// shared members, a Parser is not usable after a failure.
class Parser {
 public:
  // The tokens are views into tree.text, so the text must be in place before this runs and must
  // not change while the parser lives.
  explicit Parser(Tree& tree) : tree_(tree), tokens_(lex(tree.text)) {}

  void parse() {
    while (peek().type != TokenType::eof) {
      if (peek().type == TokenType::leftDelim) {
        // Looks past "{{" for `define`, which is recognised only here, at the top level. For any
        // other action the index goes back, so textOrAction reads the delimiter again. A
        // definition adds no node to the root.
        std::size_t save = index_;
        next();
        if (nextNonSpace().type == TokenType::kwDefine) {
          parseDefinition();
          continue;
        }
        index_ = save;
      }
      Item item = textOrAction();
      if (item.kind == Item::Kind::end) fail(item.token, "unexpected {{end}}");
      if (item.kind == Item::Kind::elseItem) fail(item.token, "unexpected {{else}}");
      tree_.root.push_back(std::move(item.node));
    }
  }

 private:
  // What textOrAction found: a node, or the {{end}} / {{else}} that closes a list.
  struct Item {
    // For `end` and `elseItem`, `token` is the keyword, kept for error messages, and `node` is
    // unused. For `node`, `token` stays null.
    enum class Kind { node, end, elseItem };
    Kind kind = Kind::node;
    Node node;
    const Token* token = nullptr;
    TokenType elseWith = TokenType::kwElse;  // kwIf for {{else if}}, kwWith for {{else with}}
  };

  [[noreturn]] void fail(const Token* at, std::string message) { throw ParseFailure{at->line, std::move(message)}; }
  [[noreturn]] void fail(const Token& at, std::string message) { fail(&at, std::move(message)); }
  [[noreturn]] void unexpected(const Token& token, std::string_view context) {
    if (token.type == TokenType::error) fail(token, token.message);
    fail(token, "unexpected " + describeToken(token) + " in " + std::string(context));
  }

  // An error token throws as soon as it is looked at, so lexical errors surface in text order
  // among the parse errors, and callers need not test for them.
  const Token& peek() {
    const Token& token = tokens_[index_];
    if (token.type == TokenType::error) fail(token, token.message);
    return token;
  }
  const Token& next() {
    const Token& token = peek();
    // The index stays on the last token, so reading on at eof returns eof again instead of running
    // off the end.
    if (index_ + 1 < tokens_.size()) ++index_;
    return token;
  }
  // Undoes one next() that moved the index. It steps back a single token, so spaces skipped before
  // that token remain consumed.
  void backup() { --index_; }
  const Token& peekNonSpace() {
    while (peek().type == TokenType::space) next();
    return peek();
  }
  const Token& nextNonSpace() {
    peekNonSpace();
    return next();
  }
  // Skips spaces, then consumes the token even when it turns out to be the wrong one.
  const Token& expect(TokenType type, std::string_view context) {
    const Token& token = nextNonSpace();
    if (token.type != type) unexpected(token, context);
    return token;
  }

  // Bounds the recursion, and with it the stack that hostile or generated input can use. Controls,
  // blocks and parentheses share one count: a parenthesis in an {{if}} inside a {{range}} is at
  // level 3. Each {{else if}} adds a level as well.
  void enter(const Token& at) {
    if (++depth_ > kMaxNesting) fail(at, "nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  void leave() { --depth_; }

  void parseDefinition() {
    const Token& nameToken = nextNonSpace();
    if (nameToken.type != TokenType::string && nameToken.type != TokenType::rawString) {
      unexpected(nameToken, "define clause");
    }
    std::string name = literalString(nameToken);
    expect(TokenType::rightDelim, "define clause");
    std::vector<std::string> outer = std::move(vars_);
    // The body is a template of its own: it sees "$" but none of the variables declared around the
    // definition.
    vars_ = {"$"};
    auto [list, terminator] = itemList();
    if (terminator.kind != Item::Kind::end) unexpected(*terminator.token, "define clause");
    vars_ = std::move(outer);
    // The lookup waits until the body is parsed, since a {{block}} inside it may add entries to
    // the same map. A non-empty definition beats an empty one in either order; two non-empty ones
    // are an error.
    auto existing = tree_.defines.find(name);
    if (existing != tree_.defines.end() && !isEmptyList(existing->second)) {
      if (isEmptyList(list)) return;
      fail(nameToken, "multiple definition of template " + quoteString(name));
    }
    tree_.defines[name] = std::move(list);
  }

  // Reads items until one closes the list and returns that one too. The caller decides whether an
  // {{else}} is acceptable there. Reaching eof means a construct was left open.
  std::pair<List, Item> itemList() {
    List list;
    while (true) {
      if (peekNonSpace().type == TokenType::eof) fail(peek(), "unexpected EOF");
      Item item = textOrAction();
      if (item.kind != Item::Kind::node) return {std::move(list), std::move(item)};
      list.push_back(std::move(item.node));
    }
  }

  // A text token becomes a node with its own copy of the bytes; a left delimiter hands over to
  // action().
  Item textOrAction() {
    const Token& token = nextNonSpace();
    if (token.type == TokenType::text) {
      Item item;
      item.node.kind = Node::Kind::text;
      item.node.pos = token.pos;
      item.node.text = std::string(token.text);
      return item;
    }
    if (token.type != TokenType::leftDelim) unexpected(token, "input");
    return action();
  }

  // Called just after "{{". Each branch reads through the closing "}}", except {{else if}} and
  // {{else with}}, which leave their keyword for control().
  Item action() {
    const Token& token = nextNonSpace();
    switch (token.type) {
      case TokenType::kwBlock: return node(blockControl(token));
      case TokenType::kwBreak: return node(loopControl(token, Node::Kind::breakNode, "{{break}}"));
      case TokenType::kwContinue: return node(loopControl(token, Node::Kind::continueNode, "{{continue}}"));
      case TokenType::kwElse: return elseControl(token);
      case TokenType::kwEnd: {
        expect(TokenType::rightDelim, "end");
        Item item;
        item.kind = Item::Kind::end;
        item.token = &token;
        return item;
      }
      case TokenType::kwIf: return node(control(token, Node::Kind::ifNode, "if"));
      case TokenType::kwRange: return node(control(token, Node::Kind::rangeNode, "range"));
      case TokenType::kwTemplate: return node(templateControl(token));
      case TokenType::kwWith: return node(control(token, Node::Kind::withNode, "with"));
      default: break;
    }
    // The token was no keyword handled above, so it is the start of the pipeline and must be read
    // again there.
    backup();
    Node n;
    n.kind = Node::Kind::action;
    n.pos = peek().pos;
    n.pipe = pipeline("command", TokenType::rightDelim);
    return node(std::move(n));
  }

  static Item node(Node n) {
    Item item;
    item.node = std::move(n);
    return item;
  }

  // rangeDepth_ is raised only while a range body is read, so {{break}} in the {{else}} part of an
  // outermost range is refused.
  Node loopControl(const Token& token, Node::Kind kind, std::string_view name) {
    if (rangeDepth_ == 0) fail(token, std::string(name) + " outside {{range}}");
    const Token& close = nextNonSpace();
    if (close.type != TokenType::rightDelim) unexpected(close, name);
    Node n;
    n.kind = kind;
    n.pos = token.pos;
    return n;
  }

  // Must only peek at the following token: a chained `if` or `with` is consumed by control(),
  // which then treats it as a new keyword.
  Item elseControl(const Token& token) {
    Item item;
    item.kind = Item::Kind::elseItem;
    item.token = &token;
    const Token& following = peekNonSpace();
    if (following.type == TokenType::kwIf || following.type == TokenType::kwWith) {
      item.elseWith = following.type;  // the keyword stays for the enclosing control to read
      return item;
    }
    expect(TokenType::rightDelim, "else");
    return item;
  }

  // if, range and with: the pipeline, the body, an optional else part and {{end}}.
  Node control(const Token& keyword, Node::Kind kind, std::string_view context) {
    enter(keyword);
    std::size_t scope = vars_.size();
    Node n;
    n.kind = kind;
    n.pos = keyword.pos;
    n.pipe = pipeline(context, TokenType::rightDelim);
    // Two marks are needed: variables declared in the body end with it, while those from the
    // pipeline, as in {{if $x := .A}}, are still visible in the else part and end with the whole
    // construct.
    std::size_t bodyScope = vars_.size();
    if (kind == Node::Kind::rangeNode) ++rangeDepth_;
    auto [list, terminator] = itemList();
    if (kind == Node::Kind::rangeNode) --rangeDepth_;
    n.list = std::move(list);
    vars_.resize(bodyScope);
    if (terminator.kind == Item::Kind::elseItem) {
      if (terminator.elseWith != TokenType::kwElse) {
        const Token& chained = nextNonSpace();
        // A chain must repeat the outer keyword, so {{else with}} inside an {{if}} is an error.
        bool allowed = (kind == Node::Kind::ifNode && chained.type == TokenType::kwIf) ||
                       (kind == Node::Kind::withNode && chained.type == TokenType::kwWith);
        if (!allowed) unexpected(chained, "else");
        // {{else if P}} is an {{if P}} that shares the {{end}} of the outer one.
        n.elseList.push_back(control(chained, kind, context));
      } else {
        auto [elseList, end] = itemList();
        // A second {{else}} for the same construct ends up here.
        if (end.kind != Item::Kind::end) fail(end.token, "expected end; found {{else}}");
        n.elseList = std::move(elseList);
      }
    }
    vars_.resize(scope);
    leave();
    return n;
  }

  // {{template "name"}} or {{template "name" pipeline}}.
  Node templateControl(const Token& keyword) {
    const Token& nameToken = nextNonSpace();
    if (nameToken.type != TokenType::string && nameToken.type != TokenType::rawString) {
      unexpected(nameToken, "template clause");
    }
    Node n;
    n.kind = Node::Kind::templateCall;
    n.pos = keyword.pos;
    n.text = literalString(nameToken);
    // pipeline() consumes the "}}" itself; without a pipeline it is consumed by the next() below.
    if (peekNonSpace().type != TokenType::rightDelim) n.pipe = pipeline("template clause", TokenType::rightDelim);
    else next();
    return n;
  }

  // {{block "name" pipeline}} body {{end}}: defines "name" and calls it.
  Node blockControl(const Token& keyword) {
    const Token& nameToken = nextNonSpace();
    if (nameToken.type != TokenType::string && nameToken.type != TokenType::rawString) {
      unexpected(nameToken, "block clause");
    }
    Node n;
    n.kind = Node::Kind::templateCall;
    n.pos = keyword.pos;
    n.text = literalString(nameToken);
    if (peekNonSpace().type != TokenType::rightDelim) n.pipe = pipeline("block clause", TokenType::rightDelim);
    else next();
    // The pipeline above was read with the outer variables, as it belongs to the call. The body is
    // a separate template, so it starts with "$" alone and range depth 0: a {{break}} in it cannot
    // refer to a range around the block.
    std::vector<std::string> outer = std::move(vars_);
    int outerRange = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    enter(keyword);
    auto [list, terminator] = itemList();
    leave();
    if (terminator.kind != Item::Kind::end) unexpected(*terminator.token, "block clause");
    vars_ = std::move(outer);
    rangeDepth_ = outerRange;
    auto existing = tree_.defines.find(n.text);
    // Same rule as for {{define}}: an existing non-empty definition stays when this body is blank,
    // so the block then only calls it.
    if (existing == tree_.defines.end() || isEmptyList(existing->second)) {
      tree_.defines[n.text] = std::move(list);
    } else if (!isEmptyList(list)) {
      fail(nameToken, "multiple definition of template " + quoteString(n.text));
    }
    return n;
  }

  // Accepts string and rawString tokens; callers check the type first.
  std::string literalString(const Token& token) {
    if (token.type == TokenType::rawString) return unquoteRaw(token.text);
    std::string value;
    if (!unquoteString(token.text, value)) fail(token, "malformed quoted string: " + std::string(token.text));
    return value;
  }

  // A name may be in vars_ more than once after being redeclared in an inner scope. Shrinking the
  // vector then removes the inner entry and leaves the outer one.
  bool declared(std::string_view name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == name) return true;
    }
    return false;
  }

  // Reads optional declarations and then commands up to `end`, which it consumes. `end` is "}}"
  // for an action and ")" for a nested pipeline; the wrong closer falls to the default case and
  // fails.
  std::unique_ptr<Pipe> pipeline(std::string_view context, TokenType end) {
    auto pipe = std::make_unique<Pipe>();
    pipe->pos = peekNonSpace().pos;
    declarations(*pipe, context);
    bool afterPipe = false;
    while (true) {
      const Token& token = nextNonSpace();
      if (token.type == end) {
        // Set when the last command ended with "|", so {{.A |}} is refused here.
        if (afterPipe) fail(token, "missing command after \"|\" in " + std::string(context));
        checkPipeline(*pipe, token, context);
        pipe->end = token.pos;
        // True for {{.Name}}, but not for {{.A.B}}, {{$x := .Name}} or {{.Name | f}}.
        pipe->isOneField = pipe->decl.empty() && pipe->cmds.size() == 1 && pipe->cmds[0].args.size() == 1 &&
                           pipe->cmds[0].args[0].kind == Arg::Kind::field && pipe->cmds[0].args[0].fields.size() == 1;
        return pipe;
      }
      switch (token.type) {
        case TokenType::boolean:
        case TokenType::charConstant:
        case TokenType::dot:
        case TokenType::field:
        case TokenType::identifier:
        case TokenType::number:
        case TokenType::kwNil:
        case TokenType::rawString:
        case TokenType::string:
        case TokenType::variable:
        case TokenType::leftParen:
          // The token only showed that a command starts here; command() reads it again as its
          // first operand.
          backup();
          afterPipe = command(*pipe);
          break;
        default: unexpected(token, context);
      }
    }
  }

  // "$x :=", "$x =" and, in a range, "$i, $e :=" at the start of a pipeline.
  void declarations(Pipe& pipe, std::string_view context) {
    std::vector<const Token*> names;
    while (peekNonSpace().type == TokenType::variable) {
      // A variable may begin a declaration or be an ordinary operand, and only the token after it
      // tells. The index is saved so that the operand case can rewind.
      std::size_t start = index_;
      const Token& variable = next();
      const Token& following = peekNonSpace();
      if (following.type == TokenType::declare || following.type == TokenType::assign) {
        next();
        names.push_back(&variable);
        pipe.isAssign = following.type == TokenType::assign;
        for (const Token* name : names) {
          // "=" needs variables that already exist, while ":=" adds new entries to vars_, even for
          // a name that is already there.
          if (pipe.isAssign && !declared(name->text)) fail(*name, "undefined variable " + quoteString(name->text));
          pipe.decl.emplace_back(name->text);
        }
        if (!pipe.isAssign) {
          for (const Token* name : names) vars_.emplace_back(name->text);
        }
        return;
      }
      if (following.type == TokenType::character && following.text == ",") {
        next();
        names.push_back(&variable);
        // Allows one comma, and only in a range: in "$i, $e, $x" the second comma finds two names
        // and fails.
        if (context != "range" || names.size() >= 2) fail(following, "too many declarations in " + std::string(context));
        if (peekNonSpace().type != TokenType::variable) fail(peek(), "range can only initialize variables");
        continue;
      }
      if (!names.empty()) fail(following, "range can only initialize variables");
      index_ = start;  // "$x" is an operand, not a declaration
      return;
    }
  }

  // The value of one stage is passed to the next, so each stage after the first must begin with
  // something other than a constant, "." or nil: {{.A | 1}} fails at stage 2. Reading args[0]
  // relies on command() refusing empty commands.
  void checkPipeline(const Pipe& pipe, const Token& at, std::string_view context) {
    if (pipe.cmds.empty()) fail(at, "missing value for " + std::string(context));
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      const Arg& first = pipe.cmds[i].args[0];
      if (first.kind == Arg::Kind::constant || first.kind == Arg::Kind::dot || first.kind == Arg::Kind::nil) {
        fail(at, "non executable command in pipeline stage " + std::to_string(i + 1));
      }
    }
  }

  // One command; true when it ended with "|".
  bool command(Pipe& pipe) {
    Command cmd;
    cmd.pos = peekNonSpace().pos;
    bool endedWithPipe = false;
    while (true) {
      peekNonSpace();
      if (std::optional<Arg> arg = operand()) cmd.args.push_back(std::move(*arg));
      // An operand must be followed by a space, a closer or "|", so two operands that touch, such
      // as .A"b", are an error. The closer is put back for pipeline() to match against its own
      // `end`.
      const Token& token = next();
      if (token.type == TokenType::space) continue;
      if (token.type == TokenType::rightDelim || token.type == TokenType::rightParen) {
        backup();
      } else if (token.type == TokenType::pipe) {
        endedWithPipe = true;
      } else {
        unexpected(token, "operand");
      }
      break;
    }
    if (cmd.args.empty()) fail(peek(), "empty command");
    cmd.end = cmd.args.back().end;
    pipe.cmds.push_back(std::move(cmd));
    return endedWithPipe;
  }

  std::optional<Arg> operand() {
    std::optional<Arg> term = this->term();
    // Uses peek() and not peekNonSpace(): a field belongs to the term only when it touches it.
    // "$x.A" is one operand, "$x .A" is two.
    if (!term || peek().type != TokenType::field) return term;
    std::vector<std::string> fields;
    std::size_t end = term->end;
    while (peek().type == TokenType::field) {
      const Token& field = next();
      fields.emplace_back(field.text.substr(1));
      end = field.pos + field.text.size();
    }
    switch (term->kind) {
      case Arg::Kind::field:
      case Arg::Kind::variable:
        // Fields and variables carry their own path, so "$x.A.B" stays one variable argument with
        // fields A and B.
        term->fields.insert(term->fields.end(), fields.begin(), fields.end());
        term->end = end;
        return term;
      case Arg::Kind::constant:
      case Arg::Kind::nil:
      case Arg::Kind::dot:
        fail(peek(), "unexpected . after term " +
                         quoteString(std::string_view(tree_.text).substr(term->pos, term->end - term->pos)));
      default: {
        // What is left, a function or a parenthesized pipeline, has no path of its own and becomes
        // the base of a chain: (f).A.B is the base (f) with fields A and B.
        Arg chain;
        chain.kind = Arg::Kind::chain;
        chain.pos = term->pos;
        chain.end = end;
        chain.fields = std::move(fields);
        chain.base = std::make_unique<Arg>(std::move(*term));
        return chain;
      }
    }
  }

  // Returns nullopt with the token put back when it cannot start an operand. Unknown functions and
  // undeclared variables are refused here, at parse time.
  std::optional<Arg> term() {
    const Token& token = nextNonSpace();
    Arg arg;
    arg.pos = token.pos;
    arg.end = token.pos + token.text.size();
    switch (token.type) {
      case TokenType::identifier: {
        std::optional<Builtin> builtin = findBuiltin(token.text);
        if (!builtin) fail(token, "function " + quoteString(token.text) + " not defined");
        arg.kind = Arg::Kind::function;
        arg.name = std::string(token.text);
        arg.builtin = *builtin;
        return arg;
      }
      case TokenType::dot: arg.kind = Arg::Kind::dot; return arg;
      case TokenType::kwNil: arg.kind = Arg::Kind::nil; return arg;
      case TokenType::variable:
        if (!declared(token.text)) fail(token, "undefined variable " + quoteString(token.text));
        arg.kind = Arg::Kind::variable;
        arg.name = std::string(token.text);
        return arg;
      case TokenType::field:
        arg.kind = Arg::Kind::field;
        arg.fields.emplace_back(token.text.substr(1));
        return arg;
      case TokenType::boolean:
        arg.kind = Arg::Kind::constant;
        arg.constant = Value(token.text == "true");
        return arg;
      case TokenType::charConstant:
      case TokenType::number:
        arg.kind = Arg::Kind::constant;
        arg.constant = number(token);
        return arg;
      case TokenType::string:
      case TokenType::rawString:
        arg.kind = Arg::Kind::constant;
        arg.constant = Value(literalString(token));
        return arg;
      case TokenType::leftParen: {
        enter(token);
        arg.kind = Arg::Kind::pipe;
        arg.pipe = pipeline("parenthesized pipeline", TokenType::rightParen);
        leave();
        // pipe->end is the position of ")", so one more byte takes it in. For "(f)" at byte 5 that
        // is 7 + 1 = 8.
        arg.end = arg.pipe->end + 1;
        return arg;
      }
      default: backup(); return std::nullopt;
    }
  }

  Value number(const Token& token) {
    if (token.type == TokenType::charConstant) {
      std::int64_t value = 0;
      if (!unquoteChar(token.text, value)) fail(token, "malformed character constant: " + std::string(token.text));
      return Value(value);
    }
    std::string_view text = token.text;
    if (text.ends_with('i')) return complexNumber(token);
    // A literal shaped like an integer is never retried as a float, so "08" is a syntax error and
    // one beyond int64 is an overflow.
    if (hasIntegerShape(text)) {
      std::int64_t integer = 0;
      switch (readInteger(text, integer)) {
        case IntegerRead::ok: return Value(integer);
        case IntegerRead::overflow: fail(token, std::string(text) + " overflows int");
        case IntegerRead::malformed: break;
      }
      fail(token, "illegal number syntax: " + quoteString(text));
    }
    double real = 0;
    if (parseFloat(text, real)) return Value(real);
    fail(token, "illegal number syntax: " + quoteString(text));
  }

  // "1i", "2.5i", "1+2i", "-1e3-0x1p2i".
  Value complexNumber(const Token& token) {
    std::string_view text = token.text;
    std::string_view body = text.substr(0, text.size() - 1);  // without the "i"
    // The imaginary part starts at the last sign that is not the first
    // character and does not follow an exponent mark.
    std::size_t split = std::string_view::npos;
    for (std::size_t i = body.size(); i-- > 1;) {
      if (body[i] != '+' && body[i] != '-') continue;
      char before = body[i - 1];
      // In hex the exponent mark is p, as e is a digit: "0x1e+2i" splits at the plus into 30 and
      // 2, while in "1e+2i" the plus belongs to the exponent.
      bool hex = body.find_first_of("xX") != std::string_view::npos;
      bool exponent = hex ? (before == 'p' || before == 'P') : (before == 'e' || before == 'E');
      if (!exponent) {
        split = i;
        break;
      }
    }
    // Each part is a float; an integer one must still be a well-formed integer ("08" is not).
    auto part = [&](std::string_view t, double& v) {
      if (hasIntegerShape(t)) {
        std::int64_t integer = 0;
        IntegerRead read = readInteger(t, integer);
        if (read == IntegerRead::malformed) return false;
        if (read == IntegerRead::ok) {
          v = static_cast<double>(integer);
          return true;
        }
      }
      // Real floats come here, and so do integers too large for int64, which a float can still
      // approximate.
      return parseFloat(t, v);
    };
    Complex c;
    // The second part keeps its sign: "1+2i" is read as "1" and "+2". Without a split the whole
    // body is the imaginary part.
    bool good = split == std::string_view::npos
                    ? part(body, c.imag)
                    : part(body.substr(0, split), c.real) && part(body.substr(split), c.imag);
    if (!good) fail(token, "illegal number syntax: " + quoteString(text));
    return Value(c);
  }

  Tree& tree_;
  std::vector<Token> tokens_;
  // Always a valid index, since lex() ends its result with an eof or error token and next() does
  // not pass it.
  std::size_t index_ = 0;
  // Names in scope, innermost last. Scopes end by shrinking the vector to a remembered size.
  std::vector<std::string> vars_{"$"};
  int rangeDepth_ = 0;
  int depth_ = 0;
};

}  // namespace

}  // namespace tmpl::detail

namespace tmpl {

int lineOf(const Tree& tree, std::size_t pos) {
  int line = 1;
  for (std::size_t i = 0; i < pos && i < tree.text.size(); ++i) line += tree.text[i] == '\n';
  return line;
}

// The text is copied into the tree before the Parser is built, because the tokens point into that
// copy. Only ParseFailure is turned into an Error; other exceptions, such as a failed allocation,
// pass through.
std::expected<std::shared_ptr<Tree>, Error> parseTree(std::string name, std::string_view text) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  tree->text = std::string(text);
  try {
    detail::Parser(*tree).parse();
  } catch (const detail::ParseFailure& failure) {
    // Reads tree->name because `name` has been moved from.
    return std::unexpected(Error{"template: " + tree->name + ":" + std::to_string(failure.line) + ": " + failure.message});
  }
  return tree;
}

}  // namespace tmpl
