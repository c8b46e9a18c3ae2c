// The digests table: what the digester has computed for each image, kept in
// the same database as the download counts so that a restart recomputes
// nothing.
//
//   if (auto ready = backend.createDigestsTable(); !ready) log(ready.error().message);
//   auto rows = backend.loadDigests();             // every stored row
//   (void)backend.saveDigest(row);                 // insert or replace by path
//
// The members are Backend's (backend.h), so every kind of store can keep the
// table; the SQLite statements are below.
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

}  // namespace store
