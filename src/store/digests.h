// The digests table: what the digester has computed for each image, kept in
// the same database as the download counts so that a restart recomputes
// nothing.
//
//   if (auto ready = backend.createDigestsTable(); !ready) log(ready.error().message);
//   auto rows = backend.loadDigests();             // every stored row
//   backend.forEachDigest([](const store::DigestSummary& row) { ... });  // every row, pieces unread
//   auto row = backend.loadDigest(path);           // one row whole, pieces included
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
#include <functional>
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

// A row as forEachDigest hands it over, one at a time: the texts are views
// valid during the call only, and of the pieces only their length is read, so
// a table of large images is not read whole to learn what it holds.
struct DigestSummary {
  std::string_view path;
  std::int64_t size = 0;
  std::int64_t modTime = 0;
  std::string_view sha256;
  std::int64_t piecesBytes = 0;  // the length of the pieces column, in bytes
  std::optional<std::int64_t> extractSize;
  std::string_view extractSha256;
};
using DigestVisitor = std::function<void(const DigestSummary&)>;

extern const std::string_view createDigestsTableSQL;
extern const std::string_view saveDigestSQL;
extern const std::string_view loadDigestsSQL;
extern const std::string_view summarizeDigestsSQL;
extern const std::string_view loadDigestSQL;

}  // namespace store
