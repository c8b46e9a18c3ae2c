/*
 * Builds a map from dotted file extension to content type and answers lookups in it. The built-in
 * types go in first, then lines from the host's tables are parsed into the same map, and the
 * finished map is moved into a const MimeTable. The two line parsers differ in who wins: a globs
 * line adds only unknown extensions, while a mime.types line overwrites. The process-wide table is
 * loaded on first use and shared by later lookups.
 */
#include "web/mime_types.h"

#include <fstream>
#include <mutex>
#include <utility>

namespace web {
namespace {

constexpr std::pair<std::string_view, std::string_view> kBuiltInTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

using TypeMap = std::unordered_map<std::string, std::string>;

// Changes only the 26 ASCII capitals, whatever the locale; bytes of UTF-8 sequences pass through
// untouched.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// "\r" counts as blank because getline strips only "\n": in a file with CRLF line ends it would
// otherwise stick to the last extension.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Text types are served as UTF-8 unless the table says otherwise.
std::string withCharset(std::string_view type) {
  std::string t(type);
  // The search runs on a lower-cased copy, so "Charset=UTF-8" is noticed too and no second charset
  // is added.
  if (t.starts_with("text/") && lowerAscii(t).find("charset=") == std::string::npos) {
    t += "; charset=utf-8";
  }
  return t;
}

// One line of a shared-mime-info globs2 file: "weight:type:glob[:flags]".
// Only simple "*.ext" globs describe an extension; the rest ("*.so.[0-9]*",
// "makefile") are patterns on whole names and are skipped.
void addGlobsLine(std::string_view line, TypeMap& types) {
  if (line.empty() || line.front() == '#') return;
  const std::size_t c1 = line.find(':');
  if (c1 == std::string_view::npos) return;
  const std::size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return;
  const std::string_view type = line.substr(c1 + 1, c2 - c1 - 1);
  std::string_view glob = line.substr(c2 + 1);
  // Drops the flags field: "50:text/x-c:*.c:cs" leaves "*.c". Without a third colon find gives
  // npos and the whole rest stays.
  glob = glob.substr(0, glob.find(':'));
  while (!glob.empty() && isBlank(glob.back())) glob.remove_suffix(1);
  if (type.empty() || !glob.starts_with("*.") || glob.size() < 3) return;
  // Keeps the dot, as the table's keys have it: "*.tar.gz" becomes ".tar.gz".
  const std::string_view extension = glob.substr(1);
  if (extension.find_first_of("*?[") != std::string_view::npos) return;
  // Earlier entries (higher weights, and the built-ins) win.
  types.try_emplace(std::string(extension), withCharset(type));
}

// One line of a mime.types file: "type ext1 ext2 ..."; later entries win.
void addMimeTypesLine(std::string_view line, TypeMap& types) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !isBlank(line[j])) ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  // A type with no extensions after it adds nothing.
  if (words.size() < 2 || words.front().starts_with("#")) return;
  const std::string type = withCharset(words.front());
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (words[k].starts_with("#")) break;
    types.insert_or_assign("." + std::string(words[k]), type);
  }
}

// True means the file was opened, even if it held no usable line; loadMimeTable picks its source
// by this.
template <typename LineFn>
bool readLines(std::string_view path, TypeMap& types, LineFn addLine) {
  std::ifstream in{std::string(path)};
  if (!in.is_open()) return false;
  std::string line;
  while (std::getline(in, line)) addLine(line, types);
  return true;
}

}  // namespace

// The returned view points into the table's own string, so it is valid only while the table lives.
// The spelling as written goes first, so that ".C" can have a type other than ".c".
std::string_view MimeTable::lookup(std::string_view extension) const {
  if (extension.empty()) return {};
  if (auto it = types_.find(std::string(extension)); it != types_.end()) return it->second;
  if (auto it = types_.find(lowerAscii(extension)); it != types_.end()) return it->second;
  return {};
}

std::shared_ptr<const MimeTable> loadMimeTable(std::span<const std::string_view> globsFiles,
                                               std::span<const std::string_view> mimeTypesFiles) {
  TypeMap types;
  for (const auto& [extension, type] : kBuiltInTypes) types.emplace(extension, type);

  bool haveGlobs = false;
  for (std::string_view path : globsFiles) {
    if (readLines(path, types, addGlobsLine)) {
      haveGlobs = true;
      break;
    }
  }
  if (!haveGlobs) {
    for (std::string_view path : mimeTypesFiles) readLines(path, types, addMimeTypesLine);
  }
  return std::make_shared<const MimeTable>(std::move(types));
}

const MimeTable& processMimeTable() {
  // The static pointer keeps the table alive after the call, which is what makes the returned
  // reference and the views from lookup usable later. If loading throws, the flag stays unset and
  // the next caller tries again.
  static std::once_flag once;
  static std::shared_ptr<const MimeTable> table;
  std::call_once(once, [] { table = loadMimeTable(kGlobsFiles, kMimeTypesFiles); });
  return *table;
}

std::string_view extensionContentType(std::string_view extension) {
  return processMimeTable().lookup(extension);
}

// "a.tar.gz" gives ".gz", ".profile" gives itself whole and "name." gives "."; the result is a
// view into baseName.
std::string_view fileExtension(std::string_view baseName) {
  const std::size_t dot = baseName.rfind('.');
  if (dot == std::string_view::npos) return {};
  return baseName.substr(dot);
}

}  // namespace web
