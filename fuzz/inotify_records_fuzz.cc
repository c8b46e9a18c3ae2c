// Arbitrary bytes as an inotify read: the parser must stay inside the buffer,
// account for every byte it accepts, and every record must get a decision.
#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalogue/inotify_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  catalogue::ParsedRecords parsed = catalogue::parseInotifyRecords(bytes);

  std::size_t consumed = 0;
  for (const catalogue::InotifyRecord& record : parsed.records) {
    std::uint32_t length = 0;
    __builtin_memcpy(&length, bytes.data() + consumed + 12, 4);
    if (record.name.size() > length || record.name.find('\0') != std::string::npos) std::abort();
    consumed += catalogue::kRecordHeaderSize + length;
  }
  // Either every byte belongs to a record, or the rest is reported; an empty
  // read holds no record and is reported too.
  const bool rest = consumed < size || size == 0;
  if (consumed > size || rest != parsed.error.has_value()) std::abort();

  catalogue::WatchTable table;
  table.insert(1, "images");
  table.insert(2, "images/board");
  for (const catalogue::InotifyRecord& record : parsed.records) {
    catalogue::Delivery delivery = catalogue::decideDelivery(record, table);
    if (delivery.event && delivery.event->ops == 0) std::abort();
    // What the watcher drops unseen must be what could never have yielded anything.
    if (catalogue::isNoise(record) &&
        (delivery.event || delivery.error || delivery.watch != catalogue::Delivery::Watch::keep)) {
      std::abort();
    }
    if (delivery.watch != catalogue::Delivery::Watch::keep) table.forget(delivery.wd);
  }
  return 0;
}
