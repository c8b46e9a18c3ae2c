// Media types by file-name extension: a built-in table, extended once per
// process from the host's MIME tables.
//
//   web::extensionContentType(".html")   // "text/html; charset=utf-8"
//   web::extensionContentType(".nope")   // ""
//
// Host tables: the first openable of /usr/local/share/mime/globs2 and
// /usr/share/mime/globs2, whose entries never replace a known one; only when
// neither opens, each openable mime.types file of kMimeTypesFiles in order,
// whose entries replace earlier ones, built-ins included. A "text/" type
// without a charset gets "; charset=utf-8".
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace web {

inline constexpr std::string_view kGlobsFiles[] = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"};
inline constexpr std::string_view kMimeTypesFiles[] = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                       "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"};

// An assembled extension table; immutable once built.
class MimeTable {
 public:
  explicit MimeTable(std::unordered_map<std::string, std::string> types) : types_(std::move(types)) {}

  // The type for `extension` (with its leading "."), tried as written and then
  // lower-cased; "" when unknown.
  [[nodiscard]] std::string_view lookup(std::string_view extension) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// Builds the table from the built-ins and the given host files (the defaults
// above in production, fakes in tests). Files that cannot be opened are skipped.
[[nodiscard]] std::shared_ptr<const MimeTable> loadMimeTable(std::span<const std::string_view> globsFiles,
                                                             std::span<const std::string_view> mimeTypesFiles);

// The process-wide table, assembled by the first call (concurrent first
// callers wait for it) from the default host files.
[[nodiscard]] const MimeTable& processMimeTable();

// processMimeTable().lookup(extension).
[[nodiscard]] std::string_view extensionContentType(std::string_view extension);

// The extension of a base name: from its last "." on, "" when it has none.
[[nodiscard]] std::string_view fileExtension(std::string_view baseName);

}  // namespace web
