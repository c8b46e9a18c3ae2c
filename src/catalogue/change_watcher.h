// ChangeWatcher: inotify under a small component with an event stream and an
// error stream.
//
//   auto watcher = catalogue::ChangeWatcher::create();   // expected<shared_ptr<ChangeWatcher>, Error>
//   (*watcher)->add("public/image/monthly");
//   while (auto item = (*watcher)->next()) { ... }       // nullopt once closed
//
// Neither stream buffers: delivery hands an item over only when the consumer
// takes it; meanwhile the kernel queues further records. Records that only say
// a file was written to or had its attributes changed are dropped at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "catalogue/walk.h"

namespace catalogue {

// Operation kinds of a ChangeEvent (a bit set).
enum Op : std::uint32_t {
  opCreate = 1,
  opWrite = 2,
  opRemove = 4,
  opRename = 8,
  opChmod = 16,
  // The end of a write of an image or a checksum sidecar (IN_CLOSE_WRITE):
  // the file's content is complete and may differ from what the last scan read.
  opFinishedWrite = 32,
};

struct ChangeEvent {
  std::string path;
  std::uint32_t ops = 0;
};

// One item taken from either stream.
using WatchItem = std::variant<ChangeEvent, Error>;

class ChangeWatcher {
 public:
  // Opens the inotify instance (close-on-exec, non-blocking) and starts delivery.
  [[nodiscard]] static std::expected<std::shared_ptr<ChangeWatcher>, Error> create();

  virtual ~ChangeWatcher() = default;

  // Watches `path` (cleaned lexically first). Adding a watched path changes
  // nothing; a second path to a file already watched keeps the first. Errors
  // are the system's ("no such file or directory"). Safe from any thread.
  [[nodiscard]] virtual std::expected<void, Error> add(const std::string& path) = 0;

  // Watches the directory a tree walk has just found at `path`, before the
  // walk lists it. Unlike add(), it always asks the kernel, and the watch
  // takes `path` as its name even when it watched the same directory under
  // another one before (a renamed directory keeps its watch). Errors are path
  // errors ("inotify_add_watch <path>: no space left on device"). Safe from
  // any thread, also from several walks at once.
  [[nodiscard]] virtual std::expected<void, Error> watchDirectory(const std::string& path) = 0;

  // Every watched path, ascending.
  [[nodiscard]] virtual std::vector<std::string> watchedPaths() = 0;

  // Waits for the next event or error; nullopt once the streams have ended.
  [[nodiscard]] virtual std::optional<WatchItem> next() = 0;

  // Stops delivery, ends both streams and wakes a waiting next(). Idempotent.
  virtual void close() = 0;
};

}  // namespace catalogue
