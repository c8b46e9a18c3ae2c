/*
 * Turns argv into the configuration globals, driven by one table that ties each option name to its
 * usage text and its field in OptionValues. The parser fills a ParseResult without side effects;
 * parseCommandLine alone prints, exits or assigns the globals. The usage text reads its defaults
 * from a fresh OptionValues through the same table, so a new option needs a table row, a field,
 * and a global with its assignment.
 */
#include "shell/options.h"
#include "shell/write_all.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace shell {
namespace {

// One declared option: its name, its usage text and where its value goes.
struct OptionSpec {
  std::string_view name;
  std::string_view usage;
  // A pointer to member, so one row serves both the values being parsed and the defaults shown in
  // the usage text.
  std::string OptionValues::*field;
};

// Kept in ascending byte order of the names: the usage output lists them so.
constexpr std::array<OptionSpec, 4> kOptions{{
    {"dbFile", "SQLite 데이터베이스 파일 경로", &OptionValues::dbFile},
    {"imageDir", "이미지 파일 루트 디렉토리", &OptionValues::imageDir},
    {"port", "웹 서버 포트 번호", &OptionValues::port},
    {"templateDir", "HTML 템플릿 디렉토리", &OptionValues::templateDir},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

// Values parsed before the error stay in the result, but parseCommandLine exits without applying
// them.
ParseResult failure(ParseResult result, std::string line) {
  result.outcome = ParseOutcome::error;
  result.errorLine = std::move(line);
  return result;
}


void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  // Starts at the highest digit, which keeps leading zeros: 0x85 with 4 digits gives "0085".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Length of the well-formed UTF-8 sequence at the start of `text` and its code
// point, or 0 when the first byte does not start one.
std::size_t decodeUtf8(std::string_view text, std::uint32_t& codePoint) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // Continuation bytes (0x80 to 0xBF) cannot start a sequence and get length 0.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For C2 85 that leaves 2, and the loop makes (2 << 6) | 5 = 0x85.
  std::uint32_t cp = lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Smallest code point per length, indexed by length; it rejects overlong forms such as C0 80,
  // which decodes to 0. The range check also rejects surrogates.
  static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  codePoint = cp;
  return length;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (c < 0x20 || c == 0x7F) appendHex(out, "\\x", c, 2);
          else out.push_back(static_cast<char>(c));
      }
      text.remove_prefix(1);
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t length = decodeUtf8(text, cp);
    if (length == 0) {
      // Only one byte is consumed, so a valid character right after a broken one is still
      // recognised.
      appendHex(out, "\\x", c, 2);
      text.remove_prefix(1);
      continue;
    }
    // C1 controls and the line and paragraph separators are not printable;
    // every other well-formed character is kept as written.
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) appendHex(out, "\\u", cp, 4);
    else out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

ParseResult parseOptions(std::span<const std::string> args) {
  ParseResult result;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument that is not an option ends the parsing; a lone "-" and an empty string
    // count as such.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view namePart(arg);
    namePart.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (namePart.empty() || namePart[0] == '-' || namePart[0] == '=')
      return failure(std::move(result), "bad flag syntax: " + arg);

    std::string_view name = namePart;
    std::optional<std::string_view> value;
    // Splits at the first '=' only, so "-dbFile=a=b" gives the value "a=b". "-port=" gives an
    // empty value, which differs from a missing one.
    if (std::size_t eq = namePart.find('=', 1); eq != std::string_view::npos) {
      name = namePart.substr(0, eq);
      value = namePart.substr(eq + 1);
    }
    ++i;

    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        result.outcome = ParseOutcome::help;
        return result;
      }
      return failure(std::move(result), "flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      // The next argument is taken whatever it looks like: "-port -dbFile" sets the port to
      // "-dbFile".
      if (i == args.size()) return failure(std::move(result), "flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    result.values.*(option->field) = std::string(*value);
  }
  result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string usageText(std::string_view argv0) {
  const OptionValues defaults;
  std::string out = "Usage of ";
  out.append(argv0).append(":\n");
  for (const auto& option : kOptions) {
    out.append("  -").append(option.name).append(" string\n");
    out.append("    \t").append(option.usage);
    const std::string& fallback = defaults.*(option.field);
    if (!fallback.empty()) out.append(" (default ").append(quoted(fallback)).append(")");
    out.append("\n");
  }
  return out;
}

void parseCommandLine(int argc, char** argv) {
  std::string_view argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ParseResult result = parseOptions(args);
  switch (result.outcome) {
    case ParseOutcome::help:
      writeAll(STDERR_FILENO, usageText(argv0));
      std::exit(0);
    case ParseOutcome::error:
      writeAll(STDERR_FILENO, result.errorLine + "\n" + usageText(argv0));
      std::exit(2);
    case ParseOutcome::ok:
      break;
  }
  // Reached only on success, since both other outcomes exit. The globals are plain strings without
  // a lock, so this must run before other threads read them.
  port = result.values.port;
  imageRootPath = result.values.imageDir;
  templatesPath = result.values.templateDir;
  dbFile = result.values.dbFile;
}

}  // namespace shell
