// The directory-tree walk shared by the scan and the change watcher.
//
// Depth first, each directory before its contents, the root first; the entries
// of a directory in ascending byte order of their names. Symbolic links are
// never descended into. Paths below the root are the root joined with the
// names on the way, in clean form; the root is given exactly as configured.
//
// Each directory is read once, with the type of each entry as the listing
// tells it. walkEntries examines an entry with lstat(2) only where that is
// needed: the root, an entry whose type the file system did not tell, an
// entry the caller asks for (a file whose size and time it wants), and the
// first entry of every directory, so that a directory whose entries cannot be
// examined at all (one that may be read but not searched) fails as it would
// if every entry were examined. walkTree examines every entry.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The error the walk gives when `op` ("lstat", "open") fails on `path`:
// "<op> <path>: <the system's description, in lower case>".
[[nodiscard]] Error pathError(std::string_view op, const std::string& path, int errnum);

[[nodiscard]] std::expected<void, Error> walkTree(const std::string& root, const WalkVisitor& visit,
                                                  const DirectoryHook& beforeListing = nullptr);

// What an entry is, as its listing or its status says. `unknown` only comes
// with an error: an entry that could not be examined and whose listing told
// nothing.
enum class EntryType { directory, regular, symlink, other, unknown };

struct WalkEntry {
  const std::string& path;
  EntryType type;
  const struct stat* status;  // its lstat(2) when it was examined, else null
};

// Called once for every entry, as WalkVisitor is: `error` is set when the
// entry could not be examined (status null) or, for a directory, listed.
using EntryVisitor =
    std::function<std::expected<void, Error>(const WalkEntry& entry, const std::optional<Error>& error)>;

// Whether the caller needs an entry's status, from its name and listed type.
using NeedsStatus = std::function<bool(std::string_view name, EntryType type)>;

struct WalkOptions {
  NeedsStatus examine;  // null: only what the walk itself needs
  DirectoryHook beforeListing;
  // False treats every listing as one that tells no types, as some file
  // systems give (then every entry is examined).
  bool listedTypes = true;
};

[[nodiscard]] std::expected<void, Error> walkEntries(const std::string& root, const EntryVisitor& visit,
                                                     const WalkOptions& options = {});

}  // namespace catalogue
