// The directory-tree walk shared by the scan and the change watcher.
//
// Depth first, each directory before its contents, the root first; the entries
// of a directory in ascending byte order of their names. Everything is examined
// with lstat(2): symbolic links are never descended into. Paths below the root
// are the root joined with the names on the way, in clean form; the root is
// given exactly as configured.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace catalogue {

struct Error {
  std::string message;  // path errors read "lstat <path>: no such file or directory"
  int sysErrno = 0;     // the errno behind it, 0 when none
  bool eventsLost = false;  // the change watcher's queue overflowed: any change may be unreported
};

// Called once for every entry. When the entry could not be examined, `status`
// is null and `error` is set ("lstat <path>: ..."); when a directory could not
// be listed, its call has both its status and the error ("open <path>: ...").
// Returning an error stops the walk with that error; the walk does not descend
// into a directory whose call came with an error.
using WalkVisitor = std::function<std::expected<void, Error>(
    const std::string& path, const struct stat* status, const std::optional<Error>& error)>;

// Called for each directory (the root included) after it has been examined
// and before it is listed; an error stops the walk with that error. The change
// watcher uses it to watch a directory before its entries are read, so an
// entry made meanwhile is either listed or reported by the watch.
using DirectoryHook = std::function<std::expected<void, Error>(const std::string& path)>;

[[nodiscard]] std::expected<void, Error> walkTree(const std::string& root, const WalkVisitor& visit,
                                                  const DirectoryHook& beforeListing = nullptr);

}  // namespace catalogue
