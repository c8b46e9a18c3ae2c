#include "template/funcs.h"

#include <array>
#include <cstdio>
#include <variant>

#include "template/printf.h"
#include "template/utf8.h"

namespace tmpl::detail {
namespace {

struct BuiltinInfo {
  Builtin builtin;
  std::string_view name;
  std::size_t minArgs;
  std::size_t maxArgs;  // kVariadic: no upper bound
};

constexpr std::size_t kVariadic = static_cast<std::size_t>(-1);

constexpr std::array kBuiltins = {
    BuiltinInfo{Builtin::And, "and", 1, kVariadic},     BuiltinInfo{Builtin::Or, "or", 1, kVariadic},
    BuiltinInfo{Builtin::Not, "not", 1, 1},             BuiltinInfo{Builtin::Len, "len", 1, 1},
    BuiltinInfo{Builtin::Index, "index", 1, kVariadic}, BuiltinInfo{Builtin::Slice, "slice", 1, kVariadic},
    BuiltinInfo{Builtin::Print, "print", 0, kVariadic}, BuiltinInfo{Builtin::Printf, "printf", 1, kVariadic},
    BuiltinInfo{Builtin::Println, "println", 0, kVariadic}, BuiltinInfo{Builtin::Eq, "eq", 1, kVariadic},
    BuiltinInfo{Builtin::Ne, "ne", 2, 2},               BuiltinInfo{Builtin::Lt, "lt", 2, 2},
    BuiltinInfo{Builtin::Le, "le", 2, 2},               BuiltinInfo{Builtin::Gt, "gt", 2, 2},
    BuiltinInfo{Builtin::Ge, "ge", 2, 2},               BuiltinInfo{Builtin::Html, "html", 0, kVariadic},
    BuiltinInfo{Builtin::Js, "js", 0, kVariadic},       BuiltinInfo{Builtin::Urlquery, "urlquery", 0, kVariadic},
    BuiltinInfo{Builtin::Call, "call", 1, kVariadic},
};

// The table lists the builtins in the order of their enumerators, so each
// call finds its entry by position.
constexpr bool inEnumeratorOrder() {
  for (std::size_t i = 0; i < kBuiltins.size(); ++i) {
    if (static_cast<std::size_t>(kBuiltins[i].builtin) != i) return false;
  }
  return true;
}
static_assert(inEnumeratorOrder());

const BuiltinInfo& info(Builtin builtin) {
  auto i = static_cast<std::size_t>(builtin);
  return i < kBuiltins.size() ? kBuiltins[i] : kBuiltins[0];
}

using Result = std::expected<Value, std::string>;

std::unexpected<std::string> failure(std::string message) { return std::unexpected(std::move(message)); }

const Object* objectOf(const Value& value, Object::Kind kind) {
  const Object* object = value.object();
  return object != nullptr && object->kind() == kind ? object : nullptr;
}

const std::int64_t* integerOf(const Value& value) { return std::get_if<std::int64_t>(&value.data); }
std::optional<std::string_view> stringOf(const Value& value) { return asText(value); }

Result length(const Value& item) {
  if (std::optional<std::string_view> s = stringOf(item)) return Value(static_cast<std::int64_t>(s->size()));
  if (const Object* o = item.object(); o != nullptr && o->kind() != Object::Kind::record) {
    return Value(static_cast<std::int64_t>(o->size()));
  }
  if (item.isNil()) return failure("len of nil");
  return failure("len of type " + std::string(typeName(item)));
}

std::expected<std::int64_t, std::string> indexArg(const Value& index, std::int64_t bound) {
  const std::int64_t* i = integerOf(index);
  if (i == nullptr) return failure("cannot index with type " + std::string(typeName(index)));
  if (*i < 0 || *i > bound) return failure("index out of range: " + std::to_string(*i));
  return *i;
}

Result index(std::span<const Value> args) {
  Value item = args[0];
  for (const Value& key : args.subspan(1)) {
    if (item.isNil()) return failure("index of untyped nil");
    if (std::optional<std::string_view> s = stringOf(item)) {
      auto i = indexArg(key, static_cast<std::int64_t>(s->size()) - 1);
      if (!i) return std::unexpected(i.error());
      item = Value(static_cast<std::int64_t>(static_cast<unsigned char>((*s)[static_cast<std::size_t>(*i)])));
    } else if (const Object* list = objectOf(item, Object::Kind::list)) {
      auto i = indexArg(key, static_cast<std::int64_t>(list->size()) - 1);
      if (!i) return std::unexpected(i.error());
      item = list->at(static_cast<std::size_t>(*i));
    } else if (const Object* map = objectOf(item, Object::Kind::map)) {
      std::optional<std::string_view> k = stringOf(key);
      if (!k) return failure("value has type " + std::string(typeName(key)) + "; should be string");
      item = map->get(*k).value_or(map->missingValue());
    } else {
      return failure("can't index item of type " + std::string(typeName(item)));
    }
  }
  return item;
}

Result slice(std::span<const Value> args) {
  const Value& item = args[0];
  std::span<const Value> indexes = args.subspan(1);
  if (item.isNil()) return failure("slice of untyped nil");
  if (indexes.size() > 3) return failure("too many slice indexes: " + std::to_string(indexes.size()));
  std::optional<std::string_view> s = stringOf(item);
  const Object* list = objectOf(item, Object::Kind::list);
  if (!s && list == nullptr) return failure("can't slice item of type " + std::string(typeName(item)));
  if (s && indexes.size() == 3) return failure("cannot 3-index slice a string");
  std::int64_t size = static_cast<std::int64_t>(s ? s->size() : list->size());
  std::array<std::int64_t, 3> bounds = {0, size, size};
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    auto x = indexArg(indexes[i], size);
    if (!x) return std::unexpected(x.error());
    bounds[i] = *x;
  }
  if (bounds[0] > bounds[1]) {
    return failure("invalid slice index: " + std::to_string(bounds[0]) + " > " + std::to_string(bounds[1]));
  }
  if (indexes.size() == 3 && bounds[1] > bounds[2]) {
    return failure("invalid slice index: " + std::to_string(bounds[1]) + " > " + std::to_string(bounds[2]));
  }
  auto from = static_cast<std::size_t>(bounds[0]);
  auto to = static_cast<std::size_t>(bounds[1]);
  if (s) return Value(s->substr(from, to - from));
  std::vector<Value> items;
  items.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) items.push_back(list->at(i));
  return Value(makeList(std::move(items)));
}

// The kinds that comparisons tell apart. Integers and floats are different
// kinds: comparing one with the other is an error, as it is in the language.
enum class Basic { nil, boolean, integer, real, complex, string, other };

Basic basicKind(const Value& v) {
  struct Kind {
    Basic operator()(std::nullptr_t) const { return Basic::nil; }
    Basic operator()(bool) const { return Basic::boolean; }
    Basic operator()(std::int64_t) const { return Basic::integer; }
    Basic operator()(double) const { return Basic::real; }
    Basic operator()(const Complex&) const { return Basic::complex; }
    Basic operator()(const std::string&) const { return Basic::string; }
    Basic operator()(const Value::SharedText&) const { return Basic::string; }
    Basic operator()(const BorrowedText&) const { return Basic::string; }
    Basic operator()(const std::shared_ptr<const Object>& o) const { return o ? Basic::other : Basic::nil; }
    Basic operator()(const Time&) const { return Basic::other; }
  };
  return std::visit(Kind{}, v.data);
}

int compareIntegers(const Value& a, const Value& b) {
  std::int64_t ia = *integerOf(a);
  std::int64_t ib = *integerOf(b);
  return ia < ib ? -1 : ia > ib ? 1 : 0;
}

std::expected<bool, std::string> equal(const Value& a, const Value& b) {
  Basic ka = basicKind(a);
  Basic kb = basicKind(b);
  if (ka == Basic::nil || kb == Basic::nil) return ka == kb;
  const auto* ta = std::get_if<Time>(&a.data);
  const auto* tb = std::get_if<Time>(&b.data);
  if (ta != nullptr && tb != nullptr) return ta->sameInstant(*tb);  // the same instant in any zone
  if (ka == Basic::other || kb == Basic::other) {
    return failure("non-comparable types " + std::string(typeName(a)) + " and " + std::string(typeName(b)));
  }
  if (ka != kb) return failure("incompatible types for comparison");
  switch (ka) {
    case Basic::boolean: return std::get<bool>(a.data) == std::get<bool>(b.data);
    case Basic::integer: return compareIntegers(a, b) == 0;
    case Basic::real: return std::get<double>(a.data) == std::get<double>(b.data);
    case Basic::complex: return std::get<Complex>(a.data) == std::get<Complex>(b.data);
    case Basic::string: return *asText(a) == *asText(b);
    default: return false;
  }
}

std::expected<bool, std::string> less(const Value& a, const Value& b) {
  Basic ka = basicKind(a);
  Basic kb = basicKind(b);
  auto ordered = [](Basic k) { return k == Basic::integer || k == Basic::real || k == Basic::string; };
  if (!ordered(ka) || !ordered(kb)) return failure("invalid type for comparison");
  if (ka != kb) return failure("incompatible types for comparison");
  if (ka == Basic::string) return *asText(a) < *asText(b);
  if (ka == Basic::real) return std::get<double>(a.data) < std::get<double>(b.data);
  return compareIntegers(a, b) < 0;
}

// eq: whether the first operand equals any of the others.
Result eq(std::span<const Value> args) {
  if (args.size() < 2) return failure("missing argument for comparison");
  for (const Value& other : args.subspan(1)) {
    auto same = equal(args[0], other);
    if (!same) return std::unexpected(same.error());
    if (*same) return Value(true);
  }
  return Value(false);
}

Result compare(Builtin builtin, const Value& a, const Value& b) {
  if (builtin == Builtin::Ne) {
    auto same = equal(a, b);
    if (!same) return std::unexpected(same.error());
    return Value(!*same);
  }
  auto lessThan = less(a, b);
  if (!lessThan) return std::unexpected(lessThan.error());
  if (builtin == Builtin::Lt) return Value(*lessThan);
  if (builtin == Builtin::Ge) return Value(!*lessThan);
  auto same = equal(a, b);
  if (!same) return std::unexpected(same.error());
  bool lessOrEqual = *lessThan || *same;
  return Value(builtin == Builtin::Le ? lessOrEqual : !lessOrEqual);
}

// The text the escaping functions work on: a lone string as it is, anything
// else as print would write it.
std::string escapeInput(std::span<const Value> args) {
  if (args.size() == 1) {
    if (std::optional<std::string_view> s = stringOf(args[0])) return std::string(*s);
  }
  return formatPrint(args);
}

}  // namespace

std::optional<Builtin> findBuiltin(std::string_view name) {
  for (const BuiltinInfo& entry : kBuiltins) {
    if (entry.name == name) return entry.builtin;
  }
  return std::nullopt;
}

std::string_view builtinName(Builtin builtin) { return info(builtin).name; }

bool takesArgs(Builtin builtin, std::size_t count) {
  const BuiltinInfo& entry = info(builtin);
  return count >= entry.minArgs && count <= entry.maxArgs;
}

std::optional<std::string> checkArity(Builtin builtin, std::size_t count) {
  const BuiltinInfo& entry = info(builtin);
  if (takesArgs(builtin, count)) return std::nullopt;
  std::string want =
      entry.maxArgs == kVariadic ? "at least " + std::to_string(entry.minArgs) : std::to_string(entry.minArgs);
  return "wrong number of args for " + std::string(entry.name) + ": want " + want + " got " + std::to_string(count);
}

std::expected<Value, std::string> callBuiltin(Builtin builtin, std::span<const Value> args) {
  if (auto complaint = checkArity(builtin, args.size())) return failure(std::move(*complaint));
  switch (builtin) {
    case Builtin::And:
      for (const Value& arg : args.first(args.size() - 1)) {
        if (!isTrue(arg)) return arg;
      }
      return args.back();
    case Builtin::Or:
      for (const Value& arg : args.first(args.size() - 1)) {
        if (isTrue(arg)) return arg;
      }
      return args.back();
    case Builtin::Not: return Value(!isTrue(args[0]));
    case Builtin::Len: return length(args[0]);
    case Builtin::Index: return index(args);
    case Builtin::Slice: return slice(args);
    case Builtin::Print: return Value(formatPrint(args));
    case Builtin::Println: return Value(formatPrintln(args));
    case Builtin::Printf: {
      std::optional<std::string_view> format = stringOf(args[0]);
      if (!format) {
        return failure("wrong type for value; expected string; got " + std::string(typeName(args[0])));
      }
      return Value(formatPrintf(*format, args.subspan(1)));
    }
    case Builtin::Eq: return eq(args);
    case Builtin::Ne:
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge: return compare(builtin, args[0], args[1]);
    case Builtin::Html: return Value(htmlEscape(escapeInput(args)));
    case Builtin::Js: return Value(jsEscape(escapeInput(args)));
    case Builtin::Urlquery: return Value(queryEscape(escapeInput(args)));
    case Builtin::Call:
      // The data holds no functions, so there is never anything to call.
      if (args[0].isNil()) return failure("call of nil");
      return failure("non-function of type " + std::string(typeName(args[0])));
  }
  return failure("unknown function");
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;  // U+FFFD
      default: out += c;
    }
  }
  return out;
}

std::string jsEscape(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      DecodedRune d = decodeRune(text, i);
      if (!d.valid || isPrintableRune(d.rune)) {
        out.append(text, i, d.size);
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
        out += buf;
      }
      i += d.size;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

std::string queryEscape(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tmpl::detail
