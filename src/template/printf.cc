/*
 * Turns values into text for the print family, writing problems into the output instead of
 * failing. For printf, a Printf object walks the format, copies literal text, and reads each
 * directive into a Spec while its operand position advances. printArg then visits the value and
 * hands it to the integer, float or text printer, and objects recurse through printElement back
 * into printArg. The printers build the sign, prefix and digits first and leave padding to the
 * end. appendValue enters the same path with an empty Spec, so print, println and error notes
 * write values just as a plain %v does.
 */
#include "template/printf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "template/utf8.h"

namespace tmpl::detail {
namespace {

// Widths and precisions above this are refused as malformed, so a format
// cannot ask for gigabytes of padding.
constexpr int kMaxWidth = 1'000'000;

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The flags, width and precision of one directive. width and prec count only when hasWidth and
// hasPrec are set, so an absent precision stays distinct from an explicit 0. A default Spec means
// plain output.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool hasWidth = false;
  bool hasPrec = false;
  int width = 0;
  int prec = 0;
  bool plusV = false;  // %+v: records name their fields
};

// Pads `text` to the width, counted in runes: spaces on the left, zeros with
// the 0 flag, spaces on the right with the - flag.
void pad(std::string& out, std::string_view text, const Spec& spec) {
  // Without a width the count is never used, so the text is not decoded at all.
  std::size_t count = spec.hasWidth ? runeCount(text) : 0;
  if (!spec.hasWidth || count >= static_cast<std::size_t>(spec.width)) {
    out += text;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(spec.width) - count;
  if (spec.minus) {
    out += text;
    out.append(fill, ' ');
  } else {
    out.append(fill, spec.zero ? '0' : ' ');
    out += text;
  }
}

// Pads with spaces even under the 0 flag. Number printers put their zeros between sign and digits
// themselves, and zeros added here would land before the sign. The Spec is taken by value so the
// caller's flag survives.
void padSpaces(std::string& out, std::string_view text, Spec spec) {
  spec.zero = false;
  pad(out, text, spec);
}

void appendHexEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(value >> shift) & 0xF];
}

// One escaped rune of a quoted literal; `quote` is the delimiter in use.
void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Comes before the printable test, since the delimiter and the backslash are printable too and
  // would otherwise end or corrupt the literal. The other kind of quote passes through unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x7F && r >= 0x20) : isPrintableRune(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    appendHexEscape(out, 'x', r, 2);
  } else if (r < 0x10000) {
    appendHexEscape(out, 'u', r, 4);
  } else {
    appendHexEscape(out, 'U', r, 8);
  }
}

std::string quoteRune(char32_t r, bool asciiOnly) {
  // Surrogates and values past U+10FFFF are not characters, so they are quoted as the replacement
  // character.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
  return out;
}

// A raw literal has no escapes, so anything that could not be shown as itself rules it out:
// invalid UTF-8, a byte order mark, a backquote, DEL and controls other than tab. A line feed is
// refused as well; an empty text is accepted.
bool canBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    i += d.size;
    if (!d.valid || d.rune == 0xFEFF) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// Writes the note for a verb that does not fit. The value goes through appendValue, which uses
// 'v', a verb that each kind of value accepts, so this cannot call itself again. Nil has no type
// part: "%!d(<nil>)".
void badVerb(std::string& out, char32_t verb, const Value& value) {
  out += "%!";
  appendRune(out, verb);
  out += '(';
  if (value.isNil()) {
    out += "<nil>";
  } else {
    out += typeName(value);
    out += '=';
    appendValue(out, value);
  }
  out += ')';
}

// Integers -------------------------------------------------------------------

void fmtInteger(std::string& out, std::int64_t value, unsigned base, bool upper, char32_t verb, const Spec& spec) {
  bool negative = value < 0;
  // Negates in unsigned arithmetic, because the smallest int64 has no positive counterpart and
  // negating it as signed would overflow.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  int minDigits = 1;
  if (spec.hasPrec) {
    // Sign and prefix are left out too: "%+5.0d" of 0 gives five spaces.
    if (spec.prec == 0 && u == 0) {  // "%.0d" of zero is only padding
      padSpaces(out, "", spec);
      return;
    }
    minDigits = spec.prec;
  } else if (spec.zero && spec.hasWidth && !spec.minus) {
    // The 0 flag becomes a minimum digit count, less one place for a sign: "%06d" of -5 asks for 5
    // digits and gives "-00005". A base prefix is not counted, so "%#06x" of 255 gives "0x0000ff".
    // An explicit precision takes this branch out of play.
    minDigits = spec.width;
    if (negative || spec.plus || spec.space) --minDigits;
  }
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::string buf;  // built backwards
  // Runs at least once so that zero still yields a digit.
  do {
    buf += digits[u % base];
    u /= base;
  } while (u != 0);
  while (static_cast<int>(buf.size()) < minDigits) buf += '0';
  // Prefixes are appended reversed, since the whole buffer is turned round below. For octal,
  // buf.back() is the leading digit, so a number that already starts with 0 gets no second one.
  if (spec.sharp) {
    if (base == 2) {
      buf += "b0";
    } else if (base == 8 && buf.back() != '0') {
      buf += '0';
    } else if (base == 16) {
      buf += upper ? "X0" : "x0";
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (spec.plus) {
    buf += '+';
  } else if (spec.space) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  padSpaces(out, buf, spec);
}

// Writes "U+" and at least four upper-case digits; a precision can raise that minimum but not
// lower it. A negative value shows its two's complement bits, so -1 gives U+ followed by sixteen F
// digits. With # a printable character follows: "U+0041 'A'".
void fmtUnicode(std::string& out, std::int64_t value, const Spec& spec) {
  std::string text = "U+";
  std::uint64_t u = static_cast<std::uint64_t>(value);
  std::string hex;
  do {
    hex += kUpperHex[u & 0xF];
    u >>= 4;
  } while (u != 0);
  int minDigits = spec.hasPrec ? std::max(spec.prec, 4) : 4;
  while (static_cast<int>(hex.size()) < minDigits) hex += '0';
  std::reverse(hex.begin(), hex.end());
  text += hex;
  if (spec.sharp && value >= 0 && value <= 0x10FFFF && isPrintableRune(static_cast<char32_t>(value))) {
    text += " '";
    appendRune(text, static_cast<char32_t>(value));
    text += '\'';
  }
  padSpaces(out, text, spec);
}

// Maps the verb to a base. 'O' shares base 8 with 'o', and fmtInteger adds its "0o" from the verb.
// For 'c' and 'q' the range is tested before the cast to char32_t, which would cut a large int64
// down to some unrelated character.
void printInteger(std::string& out, std::int64_t value, char32_t verb, const Spec& spec) {
  switch (verb) {
    case 'v':
    case 'd': fmtInteger(out, value, 10, false, verb, spec); return;
    case 'b': fmtInteger(out, value, 2, false, verb, spec); return;
    case 'o':
    case 'O': fmtInteger(out, value, 8, false, verb, spec); return;
    case 'x': fmtInteger(out, value, 16, false, verb, spec); return;
    case 'X': fmtInteger(out, value, 16, true, verb, spec); return;
    case 'c': {
      std::string text;
      appendRune(text, value < 0 || value > 0x10FFFF ? kReplacementChar : static_cast<char32_t>(value));
      padSpaces(out, text, spec);
      return;
    }
    case 'q':
      padSpaces(out, quoteRune(value < 0 || value > 0x10FFFF ? kReplacementChar : static_cast<char32_t>(value), spec.plus),
                spec);
      return;
    case 'U': fmtUnicode(out, value, spec); return;
    default: badVerb(out, verb, Value(value)); return;
  }
}

// Floats ---------------------------------------------------------------------

// The shortest decimal digits that read back as `a` (a finite, >= 0) and the
// exponent of the first digit.
void shortestDigits(double a, std::string& digits, int& exponent) {
  char buf[64];
  // to_chars without a precision gives the shortest form that reads back exactly. 1234.5 arrives
  // as "1.2345e+03" and leaves as digits "12345" with exponent 3; zero gives "0" and 0.
  auto result = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  std::size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exponent = 0;
  std::string_view exp = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so the plus has to go first or the exponent
  // would stay 0.
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
}

// Writes the sign and at least two digits: e+06, e-05, e+100.
void appendExponent(std::string& out, char letter, int exponent) {
  out += letter;
  out += exponent < 0 ? '-' : '+';
  int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

// %g with the shortest precision: exponent form below 1e-4 and from 1e6.
std::string shortestG(double a, bool upper) {
  std::string digits;
  int exponent = 0;
  shortestDigits(a, digits, exponent);
  std::string text;
  // 1500000 has digits "15" and exponent 6, so it becomes "1.5e+06"; a single digit gets no point,
  // as in "2e-05".
  if (exponent < -4 || exponent >= 6) {
    text += digits[0];
    if (digits.size() > 1) {
      text += '.';
      text.append(digits, 1);
    }
    appendExponent(text, upper ? 'E' : 'e', exponent);
    return text;
  }
  if (exponent < 0) {
    text = "0.";
    // The point already stands for one power of ten, hence the -1: 0.00012 has digits "12" and
    // exponent -4, so three zeros go in between.
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
    return text;
  }
  std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
  // Whole numbers may have fewer digits than places: 1200 has digits "12" but 4 integer places, so
  // two zeros are added. 1234.5 has more, so it is split after the fourth digit.
  if (digits.size() <= intDigits) {
    text = digits;
    text.append(intDigits - digits.size(), '0');
  } else {
    text = digits.substr(0, intDigits) + "." + digits.substr(intDigits);
  }
  return text;
}

// The binary form "mantissa p exponent" of %b.
std::string binaryFloat(double a) {
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  // A zero exponent field marks zero and subnormals, which have no implicit leading bit and share
  // the scale of field value 1. Other numbers get bit 52 set.
  if (exponent == 0) {
    exponent = 1;
  } else {
    mantissa |= std::uint64_t{1} << 52;
  }
  // Removes the bias of 1023 and another 52 because the mantissa is written as a whole number: 1.0
  // gives "4503599627370496p-52".
  exponent -= 1075;
  return std::to_string(mantissa) + "p" + (exponent < 0 ? "-" : "+") + std::to_string(exponent < 0 ? -exponent : exponent);
}

// Hexadecimal floats with at least two exponent digits ("0x1.8p+01").
std::string hexFloat(double a, bool upper, const Spec& spec) {
  char buf[128];
  const char* format = upper ? (spec.hasPrec ? "%.*A" : "%A") : (spec.hasPrec ? "%.*a" : "%a");
  if (spec.hasPrec) {
    // The cap keeps the text well inside buf, at the price of ignoring precision beyond 60 digits.
    std::snprintf(buf, sizeof buf, format, std::min(spec.prec, 60), a);
  } else {
    std::snprintf(buf, sizeof buf, format, a);
  }
  std::string text = buf;
  std::size_t p = text.find(upper ? 'P' : 'p');
  if (p != std::string::npos && text.size() - p == 3) text.insert(p + 2, "0");  // "p+1" -> "p+01"
  return text;
}

// Leaves the rounding to snprintf with a format built here, such as "%#.*f". Precision defaults to
// 6. The caller passes a finite, non-negative number, since sign and width are handled outside.
std::string fixedFloat(double a, char32_t verb, const Spec& spec) {
  int prec = spec.hasPrec ? spec.prec : 6;
  if (verb == 'g' || verb == 'G') prec = std::max(prec, 1);
  char format[8] = "%";
  std::size_t n = 1;
  if (spec.sharp) format[n++] = '#';
  format[n++] = '.';
  format[n++] = '*';
  format[n++] = static_cast<char>(verb == 'F' ? 'f' : verb);
  format[n] = '\0';
  // The longest is %f of 1e308 with the largest precision we accept here.
  prec = std::min(prec, 1000);
  // Room for the worst case: 309 integer digits, a point and 1000 decimals make 1310 characters
  // plus the terminator.
  std::string text(1400, '\0');
  int written = std::snprintf(text.data(), text.size(), format, prec, a);
  text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return text;
}

// Formats the magnitude first and adds the sign afterwards, so zero padding can go between the
// two. signbit, unlike a comparison with 0, also catches negative zero, which prints as "-0".
void fmtFloat(std::string& out, double value, char32_t verb, const Spec& spec) {
  bool negative = std::signbit(value);
  double a = std::fabs(value);
  std::string body;
  if (std::isnan(value)) {
    body = "NaN";
  } else if (std::isinf(value)) {
    body = "Inf";
  } else if (verb == 'v' || ((verb == 'g' || verb == 'G') && !spec.hasPrec && !spec.sharp)) {
    body = shortestG(a, verb == 'G');
  } else if (verb == 'b') {
    body = binaryFloat(a);
  } else if (verb == 'x' || verb == 'X') {
    body = hexFloat(a, verb == 'X', spec);
  } else {
    body = fixedFloat(a, verb, spec);
  }
  char sign = negative ? '-' : spec.plus ? '+' : spec.space ? ' ' : '\0';
  // A NaN's sign bit carries no meaning here, so only the flags can give it a sign. Infinity is
  // the opposite and shows one even without flags: "+Inf".
  if (std::isnan(value)) sign = spec.plus ? '+' : spec.space ? ' ' : '\0';
  if (std::isinf(value) && sign == '\0') sign = '+';
  bool special = std::isnan(value) || std::isinf(value);
  std::string text;
  if (sign != '\0') text += sign;
  // "%08.2f" of -3.14159 has sign "-" and body "3.14", so three zeros fill the gap: "-0003.14".
  // NaN and Inf are left out and get spaces from padSpaces instead.
  if (!special && spec.zero && spec.hasWidth && !spec.minus &&
      static_cast<std::size_t>(spec.width) > text.size() + body.size()) {
    text.append(static_cast<std::size_t>(spec.width) - text.size() - body.size(), '0');
  }
  text += body;
  padSpaces(out, text, spec);
}

void printFloat(std::string& out, double value, char32_t verb, const Spec& spec) {
  switch (verb) {
    case 'v': case 'b': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'x': case 'X':
      fmtFloat(out, value, verb, spec);
      return;
    default: badVerb(out, verb, Value(value)); return;
  }
}

// Texts ----------------------------------------------------------------------

std::string_view truncateRunes(std::string_view s, const Spec& spec) {
  if (!spec.hasPrec) return s;
  std::size_t i = 0;
  for (int n = 0; n < spec.prec && i < s.size(); ++n) i += decodeRune(s, i).size;
  return s.substr(0, i);
}

void fmtHexBytes(std::string& out, std::string_view s, bool upper, const Spec& spec) {
  // Precision counts input bytes here, unlike for %s, which counts runes.
  if (spec.hasPrec && static_cast<std::size_t>(spec.prec) < s.size()) s = s.substr(0, static_cast<std::size_t>(spec.prec));
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::string text;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The space flag separates bytes, and # then marks each one: "hi" gives "6869" with %x,
    // "0x6869" with %#x and "0x68 0x69" with "% #x".
    if (spec.space && i > 0) text += ' ';
    if (spec.sharp && (spec.space || i == 0)) text += upper ? "0X" : "0x";
    auto b = static_cast<unsigned char>(s[i]);
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  pad(out, text, spec);
}

void printString(std::string& out, std::string_view s, char32_t verb, const Spec& spec) {
  switch (verb) {
    case 'v':
    // Texts use pad rather than padSpaces, so the 0 flag does apply to them: "%05s" of "ab" gives
    // "000ab".
    case 's': pad(out, truncateRunes(s, spec), spec); return;
    case 'x': fmtHexBytes(out, s, false, spec); return;
    case 'X': fmtHexBytes(out, s, true, spec); return;
    case 'q': {
      // Cuts before quoting, so the precision covers the content alone: "%.2q" of hello gives "he"
      // inside quotes.
      std::string_view t = truncateRunes(s, spec);
      if (spec.sharp && canBackquote(t)) {
        pad(out, "`" + std::string(t) + "`", spec);
      } else {
        pad(out, quoteString(t, spec.plus), spec);
      }
      return;
    }
    default: badVerb(out, verb, Value(s)); return;
  }
}

// Any value ------------------------------------------------------------------

void printArg(std::string& out, const Value& value, char32_t verb, const Spec& spec);

// An element inside a list, map or record: nil is always "<nil>".
void printElement(std::string& out, const Value& value, char32_t verb, const Spec& spec) {
  // Skips printArg, which would answer a nil under %d with a bad-verb note. No width is applied to
  // this text either.
  if (value.isNil()) {
    out += "<nil>";
  } else {
    printArg(out, value, verb, spec);
  }
}

// Verb and Spec pass unchanged to the elements, so a width pads each of them and not the whole:
// "%3d" of a list of 1 and 2 gives "[  1   2]".
void printObject(std::string& out, const Object& object, char32_t verb, const Spec& spec) {
  switch (object.kind()) {
    case Object::Kind::list:
      out += '[';
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (i > 0) out += ' ';
        printElement(out, object.at(i), verb, spec);
      }
      out += ']';
      return;
    case Object::Kind::map: {
      out += "map[";
      bool first = true;
      for (const std::string& key : object.keys()) {
        if (!first) out += ' ';
        first = false;
        // Keys take the verb as well, so %d on text keys writes a bad-verb note before each colon.
        // Record names further down are written plainly.
        printString(out, key, verb, spec);
        out += ':';
        printElement(out, object.get(key).value_or(Value()), verb, spec);
      }
      out += ']';
      return;
    }
    case Object::Kind::record: {
      out += '{';
      bool first = true;
      for (const std::string& name : object.keys()) {
        if (!first) out += ' ';
        first = false;
        if (spec.plusV) {
          out += name;
          out += ':';
        }
        printElement(out, object.get(name).value_or(Value()), verb, spec);
      }
      out += '}';
      return;
    }
  }
}

void printArg(std::string& out, const Value& value, char32_t verb, const Spec& spec) {
  // Handled before the visit because it suits any value. Nil prints as "<nil>" here, although
  // typeName calls it "nil".
  if (verb == 'T') {
    padSpaces(out, value.isNil() ? "<nil>" : typeName(value), spec);
    return;
  }
  // One overload for each alternative the value can hold. Each either prints or falls back to
  // badVerb, and a null object pointer is treated as nil.
  struct Visitor {
    std::string& out;
    char32_t verb;
    const Spec& spec;
    void operator()(std::nullptr_t) const {
      if (verb == 'v') {
        padSpaces(out, "<nil>", spec);
      } else {
        badVerb(out, verb, Value());
      }
    }
    void operator()(bool b) const {
      if (verb == 't' || verb == 'v') {
        padSpaces(out, b ? "true" : "false", spec);
      } else {
        badVerb(out, verb, Value(b));
      }
    }
    void operator()(std::int64_t i) const { printInteger(out, i, verb, spec); }
    void operator()(double d) const { printFloat(out, d, verb, spec); }
    void operator()(const std::string& s) const { printString(out, s, verb, spec); }
    void operator()(const Value::SharedText& s) const { printString(out, s ? std::string_view(*s) : std::string_view(), verb, spec); }
    void operator()(const BorrowedText& s) const { printString(out, s.text(), verb, spec); }
    void operator()(const std::shared_ptr<const Object>& o) const {
      if (o) {
        printObject(out, *o, verb, spec);
      } else {
        (*this)(nullptr);
      }
    }
    // "(1+2i)": each part with the verb of floats, the imaginary one signed.
    void operator()(const Complex& c) const {
      switch (verb) {
        case 'v': case 'b': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'x': case 'X': {
          // The parts drop the width so that it applies once, to the finished text. Forcing plus
          // on the imaginary part supplies the joining sign: "+2" or "-2".
          Spec part = spec;
          part.hasWidth = false;
          std::string text = "(";
          fmtFloat(text, c.real, verb, part);
          part.plus = true;
          fmtFloat(text, c.imag, verb, part);
          text += "i)";
          pad(out, text, spec);
          return;
        }
        default: badVerb(out, verb, Value(c)); return;
      }
    }
    // A time prints as its text, with the verbs of texts.
    void operator()(const Time& t) const {
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        printString(out, t.text(), verb, spec);
      } else {
        badVerb(out, verb, Value(t));
      }
    }
  };
  std::visit(Visitor{out, verb, spec}, value.data);
}

// Format parsing ----------------------------------------------------------------

// Reads a decimal number at format[i]; false when there is none or it is too large.
bool parseNumber(std::string_view format, std::size_t& i, int& number) {
  std::size_t start = i;
  long long n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    n = n * 10 + (format[i] - '0');
    // Checked after each digit, so n cannot overflow however long the number is. For a width or
    // precision, moving i to the end makes the directive finish as "%!(NOVERB)".
    if (n > kMaxWidth) {
      i = format.size();  // a number that long is garbage; the rest of the format goes with it
      return false;
    }
    ++i;
  }
  // Without digits this stores 0 and returns false, with i unmoved.
  number = static_cast<int>(n);
  return i > start;
}

// One run over one format. argNum_ is the next operand and carries over between directives. run()
// moves the output away, so an object serves a single call.
class Printf {
 public:
  Printf(std::string_view format, std::span<const Value> args) : format_(format), args_(args) {}

  std::string run() {
    std::size_t i = 0;
    while (i < format_.size()) {
      std::size_t next = format_.find('%', i);
      if (next == std::string_view::npos) next = format_.size();
      out_.append(format_, i, next - i);
      if (next >= format_.size()) break;
      i = directive(next + 1);
    }
    // An explicit index anywhere in the format turns this check off, since operands may then be
    // skipped or reused on purpose.
    if (!reordered_ && argNum_ < args_.size()) {
      out_ += "%!(EXTRA ";
      for (std::size_t k = argNum_; k < args_.size(); ++k) {
        if (k > argNum_) out_ += ", ";
        if (args_[k].isNil()) {
          out_ += "<nil>";
        } else {
          out_ += typeName(args_[k]);
          out_ += '=';
          appendValue(out_, args_[k]);
        }
      }
      out_ += ')';
    }
    return std::move(out_);
  }

 private:
  // One directive after its '%'; returns the index after it.
  std::size_t directive(std::size_t i) {
    Spec spec;
    // Reset for each directive, so one bad index spoils only its own verb.
    goodArgNum_ = true;
    for (; i < format_.size(); ++i) {
      char c = format_[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // Minus wins over zero in either order, as zeros on the right would change a number.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // An index may stand before a width star, a precision star or the verb. afterIndex remembers
    // one that has not been used yet: "%[2]*[1]d" takes the width from operand 2 and the value
    // from operand 1.
    bool afterIndex = argIndex(i);
    if (i < format_.size() && format_[i] == '*') {
      ++i;
      if (!intFromArg(spec.width)) {
        out_ += "%!(BADWIDTH)";
      } else {
        spec.hasWidth = true;
        // A negative width from an operand means left alignment. intFromArg limits its size, so
        // the negation cannot overflow.
        if (spec.width < 0) {
          spec.width = -spec.width;
          spec.minus = true;
          spec.zero = false;
        }
      }
      afterIndex = false;
    } else {
      spec.hasWidth = parseNumber(format_, i, spec.width);
      // An index must directly precede what it selects, so a literal width after it, as in
      // "%[1]5d", makes the directive bad. The test at the point below does the same for
      // "%[1].2f".
      if (afterIndex && spec.hasWidth) goodArgNum_ = false;
    }
    if (i < format_.size() && format_[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum_ = false;
      afterIndex = argIndex(i);
      if (i < format_.size() && format_[i] == '*') {
        ++i;
        if (!intFromArg(spec.prec)) {
          out_ += "%!(BADPREC)";
        } else {
          // A negative precision from an operand counts as none given.
          spec.hasPrec = spec.prec >= 0;
          if (spec.prec < 0) spec.prec = 0;
        }
        afterIndex = false;
      } else {
        // A point without digits means precision 0, so "%.f" prints no decimals.
        if (!parseNumber(format_, i, spec.prec)) spec.prec = 0;
        spec.hasPrec = true;
      }
    }
    // Reads the index in front of the verb, as in "%5[2]d", unless one read earlier is still
    // waiting for it.
    if (!afterIndex) argIndex(i);
    if (i >= format_.size()) {
      out_ += "%!(NOVERB)";
      return i;
    }
    DecodedRune d = decodeRune(format_, i);
    char32_t verb = d.rune;
    i += d.size;
    // Tested before the operand checks, because a percent sign uses no operand. Flags and width
    // are dropped.
    if (verb == '%') {
      out_ += '%';
    } else if (!goodArgNum_) {
      out_ += "%!";
      appendRune(out_, verb);
      out_ += "(BADINDEX)";
    } else if (argNum_ >= args_.size()) {
      out_ += "%!";
      appendRune(out_, verb);
      out_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        // Under %v the plus asks for field names, so it moves to plusV; left in place, it would
        // also put a sign on numbers. Sharp is cleared too, so %#v prints like %v.
        spec.plusV = spec.plus;
        spec.plus = false;
        spec.sharp = false;
      }
      printArg(out_, args_[argNum_], verb, spec);
      ++argNum_;
    }
    return i;
  }

  // An explicit argument index "[n]" at format[i]; true when one was read.
  bool argIndex(std::size_t& i) {
    if (i >= format_.size() || format_[i] != '[') return false;
    reordered_ = true;
    std::size_t close = format_.find(']', i + 1);
    if (close == std::string_view::npos) {
      // With no closing bracket just the '[' is skipped, and what follows is still read as a
      // directive: "%[d" gives "%!d(BADINDEX)".
      ++i;
      goodArgNum_ = false;
      return false;
    }
    std::size_t k = i + 1;
    int n = 0;
    bool ok = parseNumber(format_, k, n) && k == close;
    i = close + 1;
    if (ok && n >= 1 && static_cast<std::size_t>(n) <= args_.size()) {
      // Indexes are 1-based. Later directives go on from here: after "%[2]d" a plain "%d" takes
      // operand 3.
      argNum_ = static_cast<std::size_t>(n) - 1;
      return true;
    }
    goodArgNum_ = false;
    // A well-formed number out of range still counts as an index that was read; the directive is
    // bad already through goodArgNum_.
    return ok;
  }

  // Reads a star operand. An operand of the wrong type or size is still consumed, so the verb
  // takes the one after it; on failure `number` is untouched.
  bool intFromArg(int& number) {
    if (argNum_ >= args_.size()) return false;
    const auto* i = std::get_if<std::int64_t>(&args_[argNum_].data);
    ++argNum_;
    if (i == nullptr || *i > kMaxWidth || *i < -kMaxWidth) return false;
    number = static_cast<int>(*i);
    return true;
  }

  std::string_view format_;
  std::span<const Value> args_;
  std::string out_;
  std::size_t argNum_ = 0;
  bool reordered_ = false;
  bool goodArgNum_ = true;
};

}  // namespace

void appendValue(std::string& out, const Value& value) {
  // Integers, the most common value that is not a text, in decimal as %v writes them.
  if (const auto* i = std::get_if<std::int64_t>(&value.data)) {
    // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *i).ptr;
    out.append(digits, end);
    return;
  }
  printArg(out, value, 'v', Spec{});
}

std::string formatPrint(std::span<const Value> args) {
  std::string out;
  bool previousString = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool isString = asText(args[i]).has_value();
    // The operands 1, 2, "a", 3 give "1 2a3": a text on either side suppresses the space.
    if (i > 0 && !isString && !previousString) out += ' ';
    appendValue(out, args[i]);
    previousString = isString;
  }
  return out;
}

std::string formatPrintln(std::span<const Value> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    appendValue(out, args[i]);
  }
  out += '\n';
  return out;
}

std::string formatPrintf(std::string_view format, std::span<const Value> args) { return Printf(format, args).run(); }

// The views point at string literals, so they stay valid after the value is gone.
std::string_view typeName(const Value& value) {
  struct Name {
    std::string_view operator()(std::nullptr_t) const { return "nil"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(std::int64_t) const { return "int"; }
    std::string_view operator()(double) const { return "float64"; }
    std::string_view operator()(const std::string&) const { return "string"; }
    std::string_view operator()(const Value::SharedText&) const { return "string"; }
    std::string_view operator()(const BorrowedText&) const { return "string"; }
    std::string_view operator()(const std::shared_ptr<const Object>& o) const {
      if (!o) return "nil";
      switch (o->kind()) {
        case Object::Kind::list: return "list";
        case Object::Kind::map: return "map";
        case Object::Kind::record: return "record";
      }
      return "object";
    }
    std::string_view operator()(const Time&) const { return "time"; }
    std::string_view operator()(const Complex&) const { return "complex128"; }
  };
  return std::visit(Name{}, value.data);
}

std::string quoteString(std::string_view text, bool asciiOnly) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune d = decodeRune(text, i);
    if (!d.valid) {
      // Shows a broken byte by its own value, such as \xff, which keeps it distinct from a genuine
      // replacement character in the text.
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
    } else {
      appendEscapedRune(out, d.rune, '"', asciiOnly);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace tmpl::detail
