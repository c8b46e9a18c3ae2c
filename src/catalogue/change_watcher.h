// ChangeWatcher: inotify under a small component with an event stream and an
// error stream.
//
//   auto watcher = catalogue::ChangeWatcher::create();   // expected<shared_ptr<ChangeWatcher>, Error>
//   (*watcher)->add("public/image/monthly");
//   while (auto item = (*watcher)->next()) { ... }       // nullopt once closed
//
// Neither stream buffers: delivery hands an item over only when the consumer
// takes it; meanwhile the kernel queues further records.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "catalogue/walk.h"

namespace catalogue {

// Operation kinds of a ChangeEvent (a bit set).
enum Op : std::uint32_t {
  opCreate = 1,
  opWrite = 2,
  opRemove = 4,
  opRename = 8,
  opChmod = 16,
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

  // Watches `path` (cleaned lexically first). Safe from any thread.
  [[nodiscard]] virtual std::expected<void, Error> add(const std::string& path) = 0;

  // Waits for the next event or error; nullopt once the streams have ended.
  [[nodiscard]] virtual std::optional<WatchItem> next() = 0;

  // Stops delivery, ends both streams and wakes a waiting next(). Idempotent.
  virtual void close() = 0;
};

}  // namespace catalogue
