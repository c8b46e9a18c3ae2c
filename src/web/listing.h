// The plain directory listing: one link per entry between <pre> lines.
//
//   <pre>
//   <a href="A%20dir/">A dir/</a>
//   <a href="a&b">a&amp;b</a>
//   </pre>
#pragma once

#include <dirent.h>

#include <expected>
#include <string>
#include <vector>

namespace web {

struct ListingEntry {
  std::string name;
  // The entry itself is a directory; a symbolic link never is, whatever it points to.
  bool isDirectory = false;
};

// Every entry of the open directory but "." and "..", sorted by the bytes of
// their names. The error text is the system's message for the failed read.
// The stream stays the caller's.
[[nodiscard]] std::expected<std::vector<ListingEntry>, std::string> readListingEntries(DIR* dir);

// One "<a href=...>...</a>\n" line: the link is the name (with "/" for a
// directory) escaped as a URL path, with "./" in front when a ":" comes before
// its first "/" (so "x:y" is not read as a scheme); the text is HTML-escaped.
[[nodiscard]] std::string listingLine(const ListingEntry& entry);

inline constexpr std::string_view kListingStart = "<pre>\n";
inline constexpr std::string_view kListingEnd = "</pre>\n";

}  // namespace web
