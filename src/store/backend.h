// What the service needs of the database that keeps the download counts,
// whichever kind it is: an SQLite file of this host (store::Database), or a
// PostgreSQL server that several instances share (store::PostgresStore).
//
//   std::shared_ptr<store::Backend> counts = store::openStore(shell::dbFile).value();
//   counts->createTable();
//   counts->increment("/download/a.img.xz");   // durable once it returns
//   counts->lookup("/download/a.img.xz");      // 1
//
// Every member is safe to call from any thread at the same time. Both kinds
// keep the same table `downloads` (path -> count), a pool of connections, and
// group their increments into shared commits (commit_queue.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "store/count_table.h"
#include "store/digests.h"
#include "store/store.h"

namespace store {

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates the table `downloads` if it is missing; an existing table is not
  // touched. As the first statement it opens the first connection.
  [[nodiscard]] virtual std::expected<void, Error> createTable() = 0;

  // The stored count for `path`; 0 when there is no row (not an error).
  [[nodiscard]] virtual std::expected<std::int64_t, Error> lookup(std::string_view path) = 0;

  // Adds 1 to the count of `path`, creating its row with count 1, and returns
  // once a commit that carried it has ended, with that commit's result.
  [[nodiscard]] virtual std::expected<void, Error> increment(std::string_view path) = 0;

  // Connections currently idle in the pool.
  [[nodiscard]] virtual std::size_t idleCount() const = 0;

  // Every row of `downloads` in one read, with the values lookup() would give
  // for each path. A back-end that cannot promise that answers with an error,
  // and the caller looks each path up instead.
  [[nodiscard]] virtual std::expected<CountTable, Error> allCounts() {
    return std::unexpected(Error{"this store reads its counts one by one"});
  }

  // The digests table `digests` (digests.h), beside the counts: created if
  // missing, read whole, read row by row without the pieces (in one
  // statement, `visit` called for each row as it arrives), one row read whole
  // by its path (nullopt when there is none), one row inserted or replaced by
  // its path. A back-end that keeps no digests answers with an error, and the
  // digester then keeps them in memory only.
  [[nodiscard]] virtual std::expected<void, Error> createDigestsTable() { return std::unexpected(noDigests()); }
  [[nodiscard]] virtual std::expected<std::vector<DigestRow>, Error> loadDigests() {
    return std::unexpected(noDigests());
  }
  [[nodiscard]] virtual std::expected<void, Error> forEachDigest(const DigestVisitor&) {
    return std::unexpected(noDigests());
  }
  [[nodiscard]] virtual std::expected<std::optional<DigestRow>, Error> loadDigest(std::string_view) {
    return std::unexpected(noDigests());
  }
  [[nodiscard]] virtual std::expected<void, Error> saveDigest(const DigestRow&) { return std::unexpected(noDigests()); }

 private:
  static Error noDigests() { return Error{"this store keeps no digests"}; }
};

}  // namespace store
