// The pure half of the change watcher: inotify record parsing, the watch set,
// and what one record means for the watch set and the consumer.
//
//   ParsedRecords parsed = parseInotifyRecords(bytes);   // bytes from read(2)
//   for (const InotifyRecord& record : parsed.records) {
//     Delivery delivery = decideDelivery(record, table);
//     ...   // apply delivery.watch to the table, hand over event / error
//   }
//   if (parsed.error) ...                                // short or truncated read
//
// Nothing here touches the kernel, so every delivery rule is testable on
// hand-made records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/change_watcher.h"
#include "catalogue/walk.h"

namespace catalogue {

// Every watch asks for IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
// IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF. No
// IN_ONLYDIR and no IN_DONT_FOLLOW: plain files and link targets can be
// watched too. IN_CLOSE_WRITE tells when an image or a sidecar written in place
// is complete.
inline constexpr std::uint32_t kWatchMask = 0xFCE;

// The fixed part of a record as the kernel lays it out (struct inotify_event
// without its name): wd, mask, cookie, len.
inline constexpr std::size_t kRecordHeaderSize = 16;

// One inotify record; `name` is the entry's name without its NUL padding, empty
// when the record concerns the watched path itself. The name is lent by the
// bytes the record was parsed from.
struct InotifyRecord {
  int wd = 0;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string_view name;

  friend bool operator==(const InotifyRecord&, const InotifyRecord&) = default;
};

// The records of one read, in the kernel's order. When the bytes end inside a
// record (or hold less than one record header) `error` says so; the whole
// records before that point are still in `records`.
struct ParsedRecords {
  std::vector<InotifyRecord> records;
  std::optional<Error> error;
};

// Pieces of forEachInotifyRecord kept out of line: the header's fields into
// `record` (giving the name's padded length), and the errors of bad reads.
std::uint32_t readRecordHeader(const char* header, InotifyRecord& record);
Error shortInotifyRead(std::size_t size);
Error truncatedInotifyRecord(std::size_t left, std::uint32_t nameLength, bool headerWhole);

// Splits the bytes read from an inotify descriptor into records, whose names
// point into `bytes` (keep it alive while they are used). Never reads
// past `bytes`; any byte sequence is accepted.
[[nodiscard]] ParsedRecords parseInotifyRecords(std::string_view bytes);

// The same without collecting: calls `visit` with each whole record in order
// and gives the error of a short or truncated read, if any. Allocates nothing
// for well-formed input.
template <typename Visit>
[[nodiscard]] std::optional<Error> forEachInotifyRecord(std::string_view bytes, Visit&& visit);

// Whether a record can be dropped before the watch set is even consulted: only
// writes, attribute changes, opens and reads, or the end of a write of an entry
// whose name shows that no scan cares about it. A queue of such records is what
// a large copy makes, so they cost no lock and no allocation.
[[nodiscard]] bool isNoise(const InotifyRecord& record);

// The watch set: each watch descriptor with its cleaned path, both ways. Not
// synchronised; the watcher guards it with its own mutex.
class WatchTable {
 public:
  // The path watched by `wd`, if the set holds it.
  [[nodiscard]] const std::string* pathOf(int wd) const;
  // Whether `path` (already cleaned) is watched.
  [[nodiscard]] bool watches(const std::string& path) const;
  // Records `wd` for `path`. A wd that is already in the set (a second path to
  // the same file) keeps its first path and the call changes nothing.
  void insert(int wd, const std::string& path);
  // Records that `wd` watches the directory now found at `path`: a directory
  // keeps its watch descriptor when it is renamed, so the walk that meets it
  // under its new name moves the watch there. When `path` was held by another
  // descriptor (an older directory of that name, whose removal is still on
  // its way), the path now belongs to `wd`; the older descriptor keeps its
  // entry until the kernel drops it.
  void confirm(int wd, const std::string& path);
  // Drops `wd` and its path; unknown descriptors are ignored.
  void forget(int wd);
  // The descriptors of the watches strictly below `path` ("a/b" holds "a/b/c").
  [[nodiscard]] std::vector<int> watchesBelow(const std::string& path) const;
  // Every watched path, ascending.
  [[nodiscard]] std::vector<std::string> paths() const;
  [[nodiscard]] std::size_t size() const { return pathByWd_.size(); }

 private:
  std::unordered_map<int, std::string> pathByWd_;
  std::unordered_map<std::string, int> wdByPath_;
};

// What one record asks of the watcher.
struct Delivery {
  enum class Watch {
    keep,    // the watch set stays as it is
    forget,  // the kernel has dropped the watch: forget it
    remove,  // remove the watch, and the watches below its path, with
             // inotify_rm_watch, then forget them
  };
  Watch watch = Watch::keep;
  int wd = 0;                        // the record's watch descriptor
  std::optional<ChangeEvent> event;  // for the event stream
  std::optional<Error> error;        // for the error stream
};

// The delivery rules for one record against the current watch set, in order:
// queue overflow -> error (marked eventsLost); unknown wd -> nothing;
// IN_IGNORED / IN_UNMOUNT -> forget; IN_DELETE_SELF -> forget, with a remove
// event unless the watch's parent directory is watched too; IN_MOVE_SELF ->
// remove with a rename event; anything else -> an event from the mask, with
// opFinishedWrite for the end of a write of an image or a sidecar, dropped
// when it holds no kind but write and attribute change.
[[nodiscard]] Delivery decideDelivery(const InotifyRecord& record, const WatchTable& table);

// The operation kinds of an inotify mask (create, write, remove, rename, chmod).
[[nodiscard]] std::uint32_t opsOfMask(std::uint32_t mask);

// Whether the end of a write of `path` can change the catalogue: an image
// (".img.xz") or a checksum sidecar (".md5sum").
[[nodiscard]] bool isCatalogueFile(std::string_view path);

// The path without its last element, cleaned: "a/b" -> "a", "b" -> ".",
// "/b" -> "/".
[[nodiscard]] std::string parentPath(std::string_view path);

// The lower-case system description of `errnum` ("no such file or directory"),
// as an Error carrying the errno.
[[nodiscard]] Error systemError(int errnum);

template <typename Visit>
std::optional<Error> forEachInotifyRecord(std::string_view bytes, Visit&& visit) {
  if (bytes.size() < kRecordHeaderSize) return shortInotifyRead(bytes.size());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    if (left < kRecordHeaderSize) return truncatedInotifyRecord(left, 0, false);
    InotifyRecord record;
    const std::uint32_t nameLength = readRecordHeader(bytes.data() + offset, record);
    if (nameLength > left - kRecordHeaderSize) return truncatedInotifyRecord(left, nameLength, true);
    // The kernel pads the name with NULs to an aligned length.
    const std::string_view name(bytes.data() + offset + kRecordHeaderSize, nameLength);
    record.name = name.substr(0, name.find('\0'));
    visit(record);
    offset += kRecordHeaderSize + nameLength;
  }
  return std::nullopt;
}

}  // namespace catalogue
