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

// Every watch asks for IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
// IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF. No IN_ONLYDIR and no
// IN_DONT_FOLLOW: plain files and link targets can be watched too.
inline constexpr std::uint32_t kWatchMask = 0xFC6;

// The fixed part of a record as the kernel lays it out (struct inotify_event
// without its name): wd, mask, cookie, len.
inline constexpr std::size_t kRecordHeaderSize = 16;

// One inotify record; `name` is the entry's name without its NUL padding, empty
// when the record concerns the watched path itself.
struct InotifyRecord {
  int wd = 0;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;

  friend bool operator==(const InotifyRecord&, const InotifyRecord&) = default;
};

// The records of one read, in the kernel's order. When the bytes end inside a
// record (or hold less than one record header) `error` says so; the whole
// records before that point are still in `records`.
struct ParsedRecords {
  std::vector<InotifyRecord> records;
  std::optional<Error> error;
};

// Splits the bytes read from an inotify descriptor into records. Never reads
// past `bytes`; any byte sequence is accepted.
[[nodiscard]] ParsedRecords parseInotifyRecords(std::string_view bytes);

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
  // Drops `wd` and its path; unknown descriptors are ignored.
  void forget(int wd);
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
    remove,  // remove the watch with inotify_rm_watch, then forget it
  };
  Watch watch = Watch::keep;
  int wd = 0;                        // the record's watch descriptor
  std::optional<ChangeEvent> event;  // for the event stream
  std::optional<Error> error;        // for the error stream
};

// The delivery rules for one record against the current watch set, in order:
// queue overflow -> error; unknown wd -> nothing; IN_IGNORED / IN_UNMOUNT ->
// forget; IN_DELETE_SELF -> forget, with a remove event unless the watch's
// parent directory is watched too; IN_MOVE_SELF -> remove with a rename event;
// anything else -> an event from the mask, dropped when no kind is set.
[[nodiscard]] Delivery decideDelivery(const InotifyRecord& record, const WatchTable& table);

// The operation kinds of an inotify mask (create, write, remove, rename, chmod).
[[nodiscard]] std::uint32_t opsOfMask(std::uint32_t mask);

// The path without its last element, cleaned: "a/b" -> "a", "b" -> ".",
// "/b" -> "/".
[[nodiscard]] std::string parentPath(std::string_view path);

// The lower-case system description of `errnum` ("no such file or directory"),
// as an Error carrying the errno.
[[nodiscard]] Error systemError(int errnum);

}  // namespace catalogue
