// Every stored count at once, for a scan that wants the count of every image:
// one statement instead of one lookup per image, and the counts all as of one
// moment.
//
//   auto table = store::readAllDownloadCounts();       // or an error: look each path up
//   if (table) count = table->countOf("/download/a.img.xz");   // 0 when the path has no row
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace store {

// Paths and counts in ascending byte order, the texts in one block (a scan of
// a large tree reads a row for every image, and frees them all after it).
class CountTable {
 public:
  // Appends a row; paths must come in strictly ascending byte order. False,
  // and nothing added, when `path` does not sort after the last one.
  [[nodiscard]] bool append(std::string_view path, std::int64_t count);

  // The count of exactly `path`; 0 when there is no row.
  [[nodiscard]] std::int64_t countOf(std::string_view path) const;

  [[nodiscard]] std::size_t size() const { return rows_.size(); }
  // The path appended last; "" for an empty table. Valid until the next append.
  [[nodiscard]] std::string_view lastPath() const { return rows_.empty() ? std::string_view() : pathOf(rows_.back()); }

 private:
  struct Row {
    std::size_t offset;
    std::size_t length;
    std::int64_t count;
  };
  [[nodiscard]] std::string_view pathOf(const Row& row) const { return std::string_view(text_).substr(row.offset, row.length); }

  std::string text_;
  std::vector<Row> rows_;
};

// Every row of the process-wide store's table (db), read in one statement. An
// error when the back-end cannot tell every count in one read exactly as its
// lookups would (the caller then looks each path up).
[[nodiscard]] std::expected<CountTable, Error> readAllDownloadCounts();

}  // namespace store
