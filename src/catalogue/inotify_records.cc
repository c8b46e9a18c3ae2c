/*
 * Turns raw inotify bytes into records and decides what each record means for the watch set and
 * the event stream. Bytes go through parseInotifyRecords, isNoise can discard a record without the
 * table, and decideDelivery reads the table to build a Delivery. That Delivery is only a request:
 * decideDelivery takes the table as const, so its caller must apply the watch change through
 * WatchTable. The table's two maps may disagree for a while after a rename, which is why its
 * methods check both directions before erasing.
 */
#include "catalogue/inotify_records.h"

#include <sys/inotify.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/path.h"

namespace catalogue {
namespace {

// The names whose finished writes can change what a scan reads.
constexpr std::string_view kImageSuffix = ".img.xz";
constexpr std::string_view kSidecarSuffix = ".md5sum";

// Copies instead of casting, since a char buffer promises no alignment for a 32-bit load. The
// value is in host byte order, as the kernel wrote it.
std::uint32_t readU32(const char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::uint32_t readRecordHeader(const char* header, InotifyRecord& record) {
  static_assert(sizeof(inotify_event) == kRecordHeaderSize);
  record.wd = static_cast<int>(readU32(header + offsetof(inotify_event, wd)));
  record.mask = readU32(header + offsetof(inotify_event, mask));
  record.cookie = readU32(header + offsetof(inotify_event, cookie));
  return readU32(header + offsetof(inotify_event, len));
}

Error shortInotifyRead(std::size_t size) {
  return Error{"short read from inotify: " + std::to_string(size) + " bytes", 0};
}

// `left` counts the header too, so the subtraction needs `headerWhole`; without a whole header it
// would wrap around. With 20 left and a name of 16, the text reports 4 left.
Error truncatedInotifyRecord(std::size_t left, std::uint32_t nameLength, bool headerWhole) {
  if (!headerWhole) return Error{"truncated inotify record: " + std::to_string(left) + " bytes left", 0};
  return Error{"truncated inotify record: name of " + std::to_string(nameLength) + " bytes, " +
                   std::to_string(left - kRecordHeaderSize) + " left",
               0};
}

ParsedRecords parseInotifyRecords(std::string_view bytes) {
  ParsedRecords parsed;
  parsed.error = forEachInotifyRecord(bytes, [&](const InotifyRecord& record) { parsed.records.push_back(record); });
  return parsed;
}

bool isCatalogueFile(std::string_view path) {
  return path.ends_with(kImageSuffix) || path.ends_with(kSidecarSuffix);
}

// Flags outside kQuiet, such as a queue overflow or a dropped watch, fail both tests and so reach
// decideDelivery. IN_CLOSE_WRITE on "a.tmp" is noise, on "a.img.xz" it is not.
bool isNoise(const InotifyRecord& record) {
  constexpr std::uint32_t kQuiet = IN_MODIFY | IN_ATTRIB | IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE | IN_ISDIR;
  if ((record.mask & ~kQuiet) == 0) return true;
  // A named entry's finished write matters only for the files a scan reads;
  // a watched file's own (no name) is judged by its watch path later.
  return (record.mask & ~(kQuiet | IN_CLOSE_WRITE)) == 0 && !record.name.empty() && !isCatalogueFile(record.name);
}

const std::string* WatchTable::pathOf(int wd) const {
  auto it = pathByWd_.find(wd);
  return it == pathByWd_.end() ? nullptr : &it->second;
}

bool WatchTable::watches(const std::string& path) const { return wdByPath_.contains(path); }

void WatchTable::insert(int wd, const std::string& path) {
  if (pathByWd_.contains(wd) || wdByPath_.contains(path)) return;
  pathByWd_.emplace(wd, path);
  wdByPath_.emplace(path, wd);
}

void WatchTable::confirm(int wd, const std::string& path) {
  if (auto it = pathByWd_.find(wd); it != pathByWd_.end()) {
    if (it->second == path) {
      wdByPath_[path] = wd;
      return;
    }
    // Erases the old path only while it still leads to `wd`; another descriptor may have taken
    // that path over, and its entry must survive.
    if (auto old = wdByPath_.find(it->second); old != wdByPath_.end() && old->second == wd) wdByPath_.erase(old);
    it->second = path;
  } else {
    pathByWd_.emplace(wd, path);
  }
  wdByPath_[path] = wd;
}

void WatchTable::forget(int wd) {
  auto it = pathByWd_.find(wd);
  if (it == pathByWd_.end()) return;
  // The path may belong to a newer watch by now (see confirm).
  if (auto byPath = wdByPath_.find(it->second); byPath != wdByPath_.end() && byPath->second == wd) {
    wdByPath_.erase(byPath);
  }
  pathByWd_.erase(it);
}

// The added slash keeps "a/bc" out of the result for "a/b". "/" already ends in one, and doubling
// it would match no cleaned path.
std::vector<int> WatchTable::watchesBelow(const std::string& path) const {
  const std::string prefix = path == "/" ? path : path + "/";
  std::vector<int> below;
  for (const auto& [wd, watched] : pathByWd_) {
    if (watched.size() > prefix.size() && watched.starts_with(prefix)) below.push_back(wd);
  }
  return below;
}

// A path still held by an older descriptor as well appears twice, because the list is built per
// descriptor.
std::vector<std::string> WatchTable::paths() const {
  std::vector<std::string> all;
  all.reserve(pathByWd_.size());
  for (const auto& [wd, path] : pathByWd_) all.push_back(path);
  std::sort(all.begin(), all.end());
  return all;
}

// IN_CLOSE_WRITE gets no bit here: whether it counts depends on the file's name, which
// decideDelivery checks.
std::uint32_t opsOfMask(std::uint32_t mask) {
  std::uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= opCreate;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= opRemove;
  if (mask & IN_MODIFY) ops |= opWrite;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= opRename;
  if (mask & IN_ATTRIB) ops |= opChmod;
  return ops;
}

std::string parentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return base::cleanPath(path.substr(0, slash));
}

// An errno without a description gives a text such as "errno 9999". Only ASCII letters are
// lowered, independent of the locale.
Error systemError(int errnum) {
  const char* description = ::strerrordesc_np(errnum);
  std::string text = description ? description : "errno " + std::to_string(errnum);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Error{std::move(text), errnum};
}

Delivery decideDelivery(const InotifyRecord& record, const WatchTable& table) {
  Delivery delivery;
  delivery.wd = record.wd;
  // Must come before the lookup: an overflow record carries wd -1, which would be dropped as
  // unknown.
  if (record.mask & IN_Q_OVERFLOW) {
    // The kernel dropped records; nothing makes up for the lost changes.
    delivery.error = Error{"inotify event queue overflowed", 0, true};
    return delivery;
  }
  const std::string* watchPath = table.pathOf(record.wd);
  if (watchPath == nullptr) return delivery;

  if (record.mask & (IN_IGNORED | IN_UNMOUNT)) {
    delivery.watch = Delivery::Watch::forget;
    return delivery;
  }
  if (record.mask & IN_DELETE_SELF) {
    delivery.watch = Delivery::Watch::forget;
    // A watched parent reports the removal itself (IN_DELETE with the name).
    const std::string parent = parentPath(*watchPath);
    // "/" and "." are their own parents, so without the first test their own watch would pass for
    // a parent's and the removal would go unreported.
    if (parent == *watchPath || !table.watches(parent)) delivery.event = ChangeEvent{*watchPath, opRemove};
    return delivery;
  }
  if (record.mask & IN_MOVE_SELF) {
    // The watch would follow the inode to a name we do not know; drop it.
    delivery.watch = Delivery::Watch::remove;
    delivery.event = ChangeEvent{*watchPath, opRename};
    return delivery;
  }

  std::uint32_t ops = opsOfMask(record.mask);
  std::string_view subject = record.name.empty() ? std::string_view(*watchPath) : record.name;
  // A finished write of "a.txt" leaves `ops` at 0 and is dropped below; one of "a.img.xz" gains
  // opFinishedWrite and is delivered.
  if ((record.mask & IN_CLOSE_WRITE) && isCatalogueFile(subject)) ops |= opFinishedWrite;
  // Writes and attribute changes alone change nothing a scan reads.
  if ((ops & ~(opWrite | opChmod)) == 0) return delivery;
  std::string path = record.name.empty() ? *watchPath : base::joinPath(*watchPath, record.name);
  delivery.event = ChangeEvent{std::move(path), ops};
  return delivery;
}

}  // namespace catalogue
