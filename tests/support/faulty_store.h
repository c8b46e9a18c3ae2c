// FaultyStore: a store that hands every call to a real one, except those it
// is told to fail: the digest saves, or the reads of one digest row.
//
//   auto store = std::make_shared<testing_support::FaultyStore>(*store::openDatabase(file));
//   store->failRowReads = true;   // loadDigest now answers "disk I/O error"
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "store/backend.h"

namespace testing_support {

class FaultyStore : public store::Backend {
 public:
  explicit FaultyStore(std::shared_ptr<store::Backend> inner) : inner_(std::move(inner)) {}

  std::atomic<bool> failSaves{false};
  std::atomic<bool> failRowReads{false};
  // Whether a failed row read says that the store logged it already.
  std::atomic<bool> failureLogged{false};
  // Single-row digest reads asked for so far.
  std::atomic<int> rowReads{0};

  std::expected<void, store::Error> createTable() override { return inner_->createTable(); }
  std::expected<std::int64_t, store::Error> lookup(std::string_view path) override { return inner_->lookup(path); }
  std::expected<void, store::Error> increment(std::string_view path) override { return inner_->increment(path); }
  std::size_t idleCount() const override { return inner_->idleCount(); }
  std::expected<void, store::Error> createDigestsTable() override { return inner_->createDigestsTable(); }
  std::expected<std::vector<store::DigestRow>, store::Error> loadDigests() override { return inner_->loadDigests(); }
  std::expected<void, store::Error> forEachDigest(const store::DigestVisitor& visit) override {
    return inner_->forEachDigest(visit);
  }
  std::expected<std::optional<store::DigestRow>, store::Error> loadDigest(std::string_view path) override {
    ++rowReads;
    if (failRowReads) return std::unexpected(store::Error{"disk I/O error", 10, failureLogged.load()});
    return inner_->loadDigest(path);
  }
  std::expected<void, store::Error> saveDigest(const store::DigestRow& row) override {
    if (failSaves) return std::unexpected(store::Error{"database or disk is full", 13});
    return inner_->saveDigest(row);
  }

 private:
  std::shared_ptr<store::Backend> inner_;
};

}  // namespace testing_support
