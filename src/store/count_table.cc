/*
 * Keeps all paths in one string and finds a count by binary search over the rows, which works only
 * because append() refuses a path that does not sort after the last one.
 */
#include "store/count_table.h"

#include <algorithm>

#include "store/backend.h"

namespace store {

bool CountTable::append(std::string_view path, std::int64_t count) {
  if (!rows_.empty() && !(pathOf(rows_.back()) < path)) return false;
  // The offset is the text's length before this path is added, so the row goes in first: "/a" then
  // "/bc" give offsets 0 and 2, lengths 2 and 3.
  rows_.push_back(Row{text_.size(), path.size(), count});
  text_.append(path);
  return true;
}

std::int64_t CountTable::countOf(std::string_view path) const {
  auto at = std::lower_bound(rows_.begin(), rows_.end(), path,
                             [this](const Row& row, std::string_view p) { return pathOf(row) < p; });
  if (at == rows_.end() || pathOf(*at) != path) return 0;
  return at->count;
}

std::expected<CountTable, Error> readAllDownloadCounts() {
  std::shared_ptr<Backend> backend = db;
  if (!backend) return std::unexpected(Error{"the download-count database is not open"});
  return backend->allCounts();
}

}  // namespace store
