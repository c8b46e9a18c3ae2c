// The digests table: what the digester has computed for each image, kept in
// the same database as the download counts so that a restart recomputes
// nothing.
//
//   if (auto ready = store::initDigests(); !ready) log(ready.error().message);
//   auto rows = store::loadDigests();              // every stored row
//   (void)store::saveDigest(row);                  // insert or replace by path
//
// A row describes the file as it was when it was hashed (size and
// modification time); it holds only while the file still has both. Rows are
// keyed by the image's DownloadURL, as the counts are. All calls are safe from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace store {

struct DigestRow {
  std::string path;                         // the image's DownloadURL
  std::int64_t size = 0;                    // bytes, when hashed
  std::int64_t modTime = 0;                 // nanoseconds since the epoch, when hashed
  std::string sha256;                       // of the whole file, 64 lower-case hex digits
  std::string pieces;                       // 32-byte SHA-256 of each 4 MiB piece, concatenated
  std::optional<std::int64_t> extractSize;  // decompressed bytes; none for a damaged stream
  std::string extractSha256;                // of the decompressed bytes; empty with no extractSize
};

extern const std::string_view createDigestsTableSQL;
extern const std::string_view saveDigestSQL;
extern const std::string_view loadDigestsSQL;

// Creates the table if it is missing.
[[nodiscard]] std::expected<void, Error> initDigests(Database& database);
[[nodiscard]] std::expected<void, Error> initDigests();

// Every row, in no particular order.
[[nodiscard]] std::expected<std::vector<DigestRow>, Error> loadDigests(Database& database);
[[nodiscard]] std::expected<std::vector<DigestRow>, Error> loadDigests();

// Inserts `row`, replacing the row of the same path.
[[nodiscard]] std::expected<void, Error> saveDigest(Database& database, const DigestRow& row);
[[nodiscard]] std::expected<void, Error> saveDigest(const DigestRow& row);

}  // namespace store
