// The digester: one background thread that computes the digests of every
// catalogued image (see image_digest.h) at idle CPU and I/O priority (the
// Hasher), and beside it a thread at normal priority that keeps the books:
// it decides what to hash, keeps the results in the store's digests table,
// logs and publishes what is known (see digest_state.h). The split keeps every
// lock that request threads share (the catalogue's, the log's, the database's)
// away from the idle thread.
//
//   digest::startDigester();   // process-wide: appState, imageRootPath, store::db
//
// How digests reach readers. The catalogue snapshot is immutable, so the
// digester never touches a published map. It publishes its own map of facts
// per image (digestState), which the documents join at render time, and it
// gives the catalogue a map with each FileInfo's SHA256 filled in: a new scan's
// map is completed before it is published (AppState's decorator), and when a
// digest becomes known later the digester publishes a completed copy of the
// current map, but only if no scan has published meanwhile (publishIfCurrent).
//
// A digest holds while the file keeps its size and modification time; the
// files are looked at again whenever a new catalogue appears and every
// recheckInterval. A file that changes while it is read is read again on a
// later look. While work remains, one progress line is logged per
// progressInterval.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/app_state.h"
#include "digest/digest_state.h"
#include "digest/hasher.h"
#include "store/backend.h"

namespace digest {

struct DigesterConfig {
  catalogue::AppState* catalogue = nullptr;
  std::string imageRoot;
  std::shared_ptr<store::Backend> database;  // null: digests live in memory only
  DigestState* published = nullptr;
  std::chrono::milliseconds recheckInterval{30'000};
  std::chrono::milliseconds progressInterval{60'000};
};

class Digester {
 public:
  explicit Digester(DigesterConfig config);
  ~Digester();  // stops the thread and waits for it
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;

  // Loads the stored digests, installs the catalogue decorator, takes the
  // first look at the catalogue and starts the thread: the catalogue has every
  // stored digest when it returns.
  void start();
  // Installs the catalogue decorator and starts the thread, which loads the
  // stored digests and takes the first look itself: the caller goes on at
  // once (the service serves meanwhile), and the digests join the catalogue
  // as soon as that look is done, as those of a newly found image do.
  void startInBackground();

  // Images hashed by this digester (not those taken from the store).
  [[nodiscard]] std::uint64_t hashedCount() const { return hashed_.load(); }
  // Waits until a look at the current catalogue found nothing left to do;
  // false after `timeout`.
  [[nodiscard]] bool waitUntilIdle(std::chrono::milliseconds timeout);
  // The hashing thread's id, once it runs (0 before).
  [[nodiscard]] pid_t threadId() const { return hasher_.threadId(); }

 private:
  // An image to hash; a survey of a large tree queues every image, so its
  // file's path is made when it is read.
  struct Work {
    catalogue::SharedText url;
    std::int64_t size;
    std::int64_t modTime;
  };
  [[nodiscard]] std::string pathOf(std::string_view url) const;
  void installDecorator();
  void run(std::stop_token stop);
  void reportPriority();
  void loadStored();
  // The newest digest of `url` this digester knows (published, kept aside or
  // stored), whatever file it describes; null when there is none. Valid until
  // those books next change.
  [[nodiscard]] const FileDigest* knownDigest(std::string_view url) const;
  // Keeps aside the digests known so far that `next` does not show, and
  // drops from there those it shows; the stored digests of the first look go
  // too, one way or the other.
  void retireUnshown(const DigestMap& next);
  // Whether the damaged stream of `url` at `modTime` was logged, `before`
  // being its newest digest until now; and the books of that, once `digest`
  // replaces `before`.
  [[nodiscard]] bool damageLoggedFor(const catalogue::SharedText& url, std::int64_t modTime,
                                     const FileDigest* before) const;
  void replaceKnown(const catalogue::SharedText& url, const FileDigest* before, const FileDigest& digest);
  // Looks at every image of `images` (taken, so that a map the look replaces
  // is freed before the memory goes back to the system).
  [[nodiscard]] std::vector<Work> survey(std::shared_ptr<const catalogue::BoardMap> images);
  void hash(const Work& work, std::stop_token& stop, std::int64_t& bytesLeft);
  void publishFacts();
  // Publishes the digests finished since the last publication.
  void flush();
  void completeCatalogue();
  void progressLine(std::int64_t bytesLeft);
  void setIdle(bool idle);

  const DigesterConfig config_;

  // Digester thread only.
  // What is known of every image is in facts_ (the digests shown); digests
  // it does not show (the file changed or left the catalogue) are kept aside
  // in retired_, each URL in one of the two at most.
  std::unordered_map<catalogue::SharedText, FileDigest, TextHash, std::equal_to<>> retired_;
  // The stored digests as read at start, until the first look has taken them.
  struct StoredDigests;
  std::unique_ptr<StoredDigests> stored_;
  // Problems already logged. A damaged stream by (DownloadURL, modification
  // time): each digest computed without an extract digest stands for its own
  // line; the set keeps those of digests since replaced. An unreadable file
  // the same way; a mismatch by its whole line.
  struct UrlAndTime {
    catalogue::SharedText url;
    std::int64_t modTime;
    friend bool operator==(const UrlAndTime& a, const UrlAndTime& b) {
      return a.modTime == b.modTime && a.url.view() == b.url.view();
    }
  };
  struct UrlAndTimeHash {
    std::size_t operator()(const UrlAndTime& key) const noexcept {
      return std::hash<std::string_view>{}(key.url.view()) ^ std::hash<std::int64_t>{}(key.modTime);
    }
  };
  std::unordered_set<UrlAndTime, UrlAndTimeHash> damageLoggedEarlier_;
  std::unordered_set<UrlAndTime, UrlAndTimeHash> reportedUnreadable_;
  std::set<std::string> reportedMismatch_;
  std::shared_ptr<const catalogue::BoardMap> completed_;  // the catalogue map last completed
  std::shared_ptr<const DigestMap> facts_ = std::make_shared<const DigestMap>();
  std::vector<std::pair<catalogue::SharedText, FileDigest>> updates_;  // not yet in facts_
  std::chrono::steady_clock::time_point lastFlush_{};
  std::vector<Work> pending_;  // found by the look start() takes, for the thread's first round
  bool firstLookOnThread_ = false;  // startInBackground(): the thread loads and looks first
  struct Skip {
    std::int64_t size;
    std::int64_t modTime;
    std::chrono::steady_clock::time_point until;  // max() for a file that could not be read
  };
  std::unordered_map<catalogue::SharedText, Skip, TextHash, std::equal_to<>> skipped_;  // by DownloadURL: not to be read again yet
  std::chrono::steady_clock::time_point nextProgress_{};
  std::size_t imagesTotal_ = 0;

  std::atomic<std::uint64_t> hashed_{0};
  bool priorityReported_ = false;
  Hasher hasher_;
  std::mutex idleMutex_;
  std::condition_variable idleChanged_;
  bool idle_ = false;
  std::jthread thread_;
};

// Starts the process-wide digester on catalogue::appState, shell::imageRootPath,
// store::db and digestState, in the background (startInBackground): start-up
// does not wait for the stored digests or the first look. It runs for the
// life of the process.
void startDigester();

}  // namespace digest
