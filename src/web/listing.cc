/*
 * Turns an open directory into name-sorted entries, and each entry into one HTML link line. Each
 * entry's type is settled while the stream is open, so building a line needs only the entry.
 */
#include "web/listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/url.h"

namespace web {
namespace {

// The entry's own type, without following a link: d_type where the file system
// reports it, a stat of the entry itself otherwise.
bool entryIsDirectory(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st{};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<std::vector<ListingEntry>, std::string> readListingEntries(DIR* dir) {
  std::vector<ListingEntry> entries;
  while (true) {
    // A null from readdir means the end or an error, and only errno tells which; fstatat may have
    // set it in the round before.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(std::string(std::strerror(errno)));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entryIsDirectory(dir, *entry)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  return entries;
}

std::string listingLine(const ListingEntry& entry) {
  std::string name = entry.name;
  if (entry.isDirectory) name.push_back('/');
  std::string link = http::escapePath(name);
  const std::size_t colon = link.find(':');
  // Without a "/" the second find gives npos, the largest value, so "x:y" also becomes "./x:y".
  if (colon != std::string::npos && colon < link.find('/')) link.insert(0, "./");
  return "<a href=\"" + link + "\">" + http::htmlEscape(name) + "</a>\n";
}

}  // namespace web
