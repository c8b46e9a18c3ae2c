#include "catalogue/inotify_records.h"

#include <sys/inotify.h>

#include <cstddef>
#include <cstring>

#include "base/path.h"

namespace catalogue {
namespace {

std::uint32_t readU32(const char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

ParsedRecords parseInotifyRecords(std::string_view bytes) {
  static_assert(sizeof(inotify_event) == kRecordHeaderSize);
  ParsedRecords parsed;
  if (bytes.size() < kRecordHeaderSize) {
    parsed.error = Error{"short read from inotify: " + std::to_string(bytes.size()) + " bytes", 0};
    return parsed;
  }
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    if (left < kRecordHeaderSize) {
      parsed.error = Error{"truncated inotify record: " + std::to_string(left) + " bytes left", 0};
      return parsed;
    }
    const char* header = bytes.data() + offset;
    const std::uint32_t nameLength = readU32(header + offsetof(inotify_event, len));
    if (nameLength > left - kRecordHeaderSize) {
      parsed.error = Error{"truncated inotify record: name of " + std::to_string(nameLength) +
                               " bytes, " + std::to_string(left - kRecordHeaderSize) + " left",
                           0};
      return parsed;
    }
    InotifyRecord record;
    record.wd = static_cast<int>(readU32(header + offsetof(inotify_event, wd)));
    record.mask = readU32(header + offsetof(inotify_event, mask));
    record.cookie = readU32(header + offsetof(inotify_event, cookie));
    // The kernel pads the name with NULs to an aligned length.
    std::string_view name(header + kRecordHeaderSize, nameLength);
    record.name = std::string(name.substr(0, name.find('\0')));
    parsed.records.push_back(std::move(record));
    offset += kRecordHeaderSize + nameLength;
  }
  return parsed;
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

void WatchTable::forget(int wd) {
  auto it = pathByWd_.find(wd);
  if (it == pathByWd_.end()) return;
  wdByPath_.erase(it->second);
  pathByWd_.erase(it);
}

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
  if (record.mask & IN_Q_OVERFLOW) {
    // The kernel dropped records; nothing makes up for the lost changes.
    delivery.error = Error{"inotify event queue overflowed", 0};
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
    if (parent == *watchPath || !table.watches(parent)) delivery.event = ChangeEvent{*watchPath, opRemove};
    return delivery;
  }
  if (record.mask & IN_MOVE_SELF) {
    // The watch would follow the inode to a name we do not know; drop it.
    delivery.watch = Delivery::Watch::remove;
    delivery.event = ChangeEvent{*watchPath, opRename};
    return delivery;
  }

  const std::uint32_t ops = opsOfMask(record.mask);
  if (ops == 0) return delivery;
  std::string path = record.name.empty() ? *watchPath : base::joinPath(*watchPath, record.name);
  delivery.event = ChangeEvent{std::move(path), ops};
  return delivery;
}

}  // namespace catalogue
