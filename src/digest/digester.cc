#include "digest/digester.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/memory.h"
#include "catalogue/scan.h"
#include "shell/log.h"
#include "shell/options.h"
#include "store/digests.h"

namespace digest {
namespace {

constexpr std::string_view kDownloadPrefix = "/download/";
constexpr std::string_view kSidecarSuffix = ".sha256";
constexpr std::size_t kMaxSidecarBytes = 64 * 1024;
// How often an idle digester looks whether a new catalogue was published.
constexpr std::chrono::milliseconds kCataloguePoll{100};
// How long after the work is done the readers have taken the newest maps.
constexpr std::chrono::milliseconds kSettleTime{1000};
// How often digests finished meanwhile are published while work goes on.
constexpr std::chrono::milliseconds kPublishInterval{1000};

using Clock = std::chrono::steady_clock;

// The first field of a sha256sum-style sidecar; empty when there is none or it
// cannot be read. Only regular files are read (a FIFO would block).
std::string readSidecar(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string content(kMaxSidecarBytes, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  auto field = catalogue::firstField(content);
  return field ? std::string(*field) : std::string();
}

store::DigestRow toRow(std::string_view url, const FileDigest& d, const std::vector<Sha256Digest>& pieces) {
  store::DigestRow row;
  row.path = std::string(url);
  row.size = d.size;
  row.modTime = d.modTime;
  row.sha256 = toHex(d.sha256);
  row.pieces.reserve(pieces.size() * 32);
  for (const Sha256Digest& piece : pieces) row.pieces.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  row.extractSize = d.extractSize;
  if (d.extractSha256) row.extractSha256 = toHex(*d.extractSha256);
  return row;
}

// A stored row as digests; nullopt for a row that does not hold together
// (then the image is simply hashed again).
std::optional<FileDigest> fromStored(const store::DigestSummary& row) {
  FileDigest d;
  d.size = row.size;
  d.modTime = row.modTime;
  d.stored = true;
  auto whole = fromHex(row.sha256);
  if (!whole || row.size < 0) return std::nullopt;
  d.sha256 = *whole;
  const std::int64_t expectedPieces = (row.size + kPieceSize - 1) / kPieceSize;
  if (row.piecesBytes != expectedPieces * 32) return std::nullopt;
  if (row.extractSize) {
    auto extract = fromHex(row.extractSha256);
    if (!extract || *row.extractSize < 0) return std::nullopt;
    d.extractSize = row.extractSize;
    d.extractSha256 = *extract;
  }
  return d;
}

bool sameFacts(const DigestMap& a, const DigestMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [url, f] : a) {
    auto it = b.find(url);
    if (it == b.end() || !(it->second == f)) return false;
  }
  return true;
}

std::string gigabytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(std::max<std::int64_t>(bytes, 0)) / 1e9);
  return text;
}

}  // namespace

// The stored digests as read at start, until the first look has taken them:
// one flat table sorted by path, each path the catalogue's own copy where it
// has the image, so that reading them allocates nothing per row but the
// digest it keeps. Defined before the constructor, which needs it complete
// to destroy stored_.
struct Digester::StoredDigests {
  struct Entry {
    catalogue::SharedText url;
    FileDigest digest;
  };
  std::vector<Entry> entries;

  [[nodiscard]] const Entry* find(std::string_view url) const {
    // Of two rows for one path (there should be none) the later one counts, as before.
    auto it = std::upper_bound(entries.begin(), entries.end(), url,
                               [](std::string_view u, const Entry& e) { return u < e.url.view(); });
    if (it == entries.begin() || std::prev(it)->url.view() != url) return nullptr;
    return &*std::prev(it);
  }
};

Digester::Digester(DigesterConfig config) : config_(std::move(config)) {}

Digester::~Digester() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (config_.catalogue != nullptr) config_.catalogue->setDecorator({});
}

void Digester::installDecorator() {
  DigestState* published = config_.published;
  config_.catalogue->setDecorator([published](std::shared_ptr<const catalogue::BoardMap> images) {
    return withDigests(std::move(images), *published->snapshot());
  });
}

void Digester::start() {
  loadStored();
  installDecorator();
  // The first look runs here, so that the catalogue already shows every
  // digest the store holds when this returns.
  pending_ = survey(config_.catalogue->snapshot());
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Digester::startInBackground() {
  // Until the thread's first look has published facts the decorator finds
  // none and leaves a new map as it is.
  installDecorator();
  firstLookOnThread_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

bool Digester::waitUntilIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(idleMutex_);
  return idleChanged_.wait_for(lock, timeout, [&] { return idle_; });
}

void Digester::setIdle(bool idle) {
  {
    std::lock_guard lock(idleMutex_);
    idle_ = idle;
  }
  idleChanged_.notify_all();
}

void Digester::loadStored() {
  if (!config_.database) return;
  config_.published->setPieceStore(config_.database);
  if (auto ready = config_.database->createDigestsTable(); !ready) {
    shell::logf("다이제스트 테이블 준비 실패: %v", {ready.error().message});
    return;
  }
  const auto images = config_.catalogue->snapshot();
  std::vector<const catalogue::FileInfo*> byURL;
  for (const auto& [board, files] : *images) {
    for (const catalogue::FileInfo& info : files) byURL.push_back(&info);
  }
  std::sort(byURL.begin(), byURL.end(),
            [](const catalogue::FileInfo* a, const catalogue::FileInfo* b) { return a->DownloadURL() < b->DownloadURL(); });
  auto stored = std::make_unique<StoredDigests>();
  auto read = config_.database->forEachDigest([&](const store::DigestSummary& row) {
    auto d = fromStored(row);
    if (!d) return;
    auto it = std::lower_bound(byURL.begin(), byURL.end(), row.path,
                               [](const catalogue::FileInfo* info, std::string_view p) { return info->DownloadURL() < p; });
    catalogue::SharedText url =
        it != byURL.end() && (*it)->DownloadURL() == row.path ? (*it)->sharedDownloadURL() : catalogue::SharedText(row.path);
    stored->entries.push_back({std::move(url), *d});
  });
  if (!read) {
    shell::logf("저장된 다이제스트 읽기 실패: %v", {read.error().message});
    return;
  }
  std::stable_sort(stored->entries.begin(), stored->entries.end(),
                   [](const StoredDigests::Entry& a, const StoredDigests::Entry& b) { return a.url.view() < b.url.view(); });
  stored->entries.shrink_to_fit();
  stored_ = std::move(stored);
}

const FileDigest* Digester::knownDigest(std::string_view url) const {
  if (auto f = facts_->find(url); f != facts_->end() && f->second.computed()) return f->second.computed();
  if (auto r = retired_.find(url); r != retired_.end()) return &r->second;
  if (stored_) {
    if (const StoredDigests::Entry* entry = stored_->find(url)) return &entry->digest;
  }
  return nullptr;
}

void Digester::retireUnshown(const DigestMap& next) {
  auto shows = [&](const catalogue::SharedText& url, const FileDigest& digest) {
    auto n = next.find(url.view());
    return n != next.end() && n->second.computed() != nullptr && *n->second.computed() == digest;
  };
  for (const auto& [url, f] : *facts_) {
    if (f.computed() && !shows(url, *f.computed())) retired_.insert_or_assign(url, *f.computed());
  }
  for (auto it = retired_.begin(); it != retired_.end();) {
    it = shows(it->first, it->second) ? retired_.erase(it) : std::next(it);
  }
  if (stored_) {
    for (const StoredDigests::Entry& entry : stored_->entries) {
      if (!shows(entry.url, entry.digest)) retired_.insert_or_assign(entry.url, entry.digest);
    }
    stored_.reset();
  }
}

namespace {

// A digest this process computed without an extract digest: its damaged
// stream was logged when it was computed (or had been before).
bool damageLogged(const FileDigest& d) { return !d.stored && !d.extractSize; }

}  // namespace

bool Digester::damageLoggedFor(const catalogue::SharedText& url, std::int64_t modTime,
                               const FileDigest* before) const {
  if (before != nullptr && before->modTime == modTime && damageLogged(*before)) return true;
  return damageLoggedEarlier_.contains(UrlAndTime{url, modTime});
}

void Digester::replaceKnown(const catalogue::SharedText& url, const FileDigest* before, const FileDigest& digest) {
  // What `before` stood for in the books of logged lines is kept, unless
  // the new digest stands for the same.
  if (before != nullptr && damageLogged(*before) && !(damageLogged(digest) && digest.modTime == before->modTime)) {
    damageLoggedEarlier_.insert(UrlAndTime{url, before->modTime});
  }
  if (damageLogged(digest) && !damageLoggedEarlier_.empty()) damageLoggedEarlier_.erase(UrlAndTime{url, digest.modTime});
}

std::string Digester::pathOf(std::string_view url) const {
  return config_.imageRoot + "/" + std::string(url.substr(kDownloadPrefix.size()));
}

std::vector<Digester::Work> Digester::survey(std::shared_ptr<const catalogue::BoardMap> images) {
  // Every digest finished so far is in facts_ when the look starts.
  if (!updates_.empty()) flush();
  auto facts = std::make_shared<DigestMap>();
  std::vector<Work> work;
  const auto now = Clock::now();
  std::set<std::string, std::less<>> rehash;
  for (std::string& url : config_.published->takeRehashRequests()) rehash.insert(std::move(url));
  // Page order: boards byte-wise, each list as the catalogue sorted it.
  std::map<std::string_view, const std::vector<catalogue::FileInfo>*> boards;
  std::size_t imageCount = 0;
  for (const auto& [board, files] : *images) {
    boards.emplace(board, &files);
    imageCount += files.size();
  }
  // Sized once for the whole catalogue: grown by doubling, its buckets would
  // end up to twice as many as needed, and every copy of it keeps them.
  facts->reserve(imageCount);
  imagesTotal_ = 0;
  for (const auto& [board, files] : boards) {
    for (const catalogue::FileInfo& info : *files) {
      ++imagesTotal_;
      const std::string_view url = info.DownloadURL();
      if (!url.starts_with(kDownloadPrefix)) continue;
      const std::string path = pathOf(url);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      ImageFacts f(st.st_size, modTimeNanos(st), readSidecar(path + std::string(kSidecarSuffix)));
      if (const FileDigest* known = knownDigest(url); known && known->size == f.size() && known->modTime == f.modTime()) {
        f.setComputed(*known);
        if (rehash.contains(url)) work.push_back(Work{info.sharedDownloadURL(), f.size(), f.modTime()});
      } else if (auto s = skipped_.find(url);
                 s != skipped_.end() && s->second.size == f.size() && s->second.modTime == f.modTime() &&
                 now < s->second.until) {
        // Could not be read, or was changing: not again until it changes or its time comes.
      } else {
        work.push_back(Work{info.sharedDownloadURL(), f.size(), f.modTime()});
      }
      if (f.mismatch()) {
        const std::string computed = toHex(f.computed()->sha256);
        if (reportedMismatch_.insert(std::string(url) + " " + std::string(f.sidecarSha256()) + " " + computed)
                .second) {
          shell::logf("SHA-256 불일치 (%s): 게시된 값 %s, 계산한 값 %s", {std::string(url), f.sidecarSha256(), computed});
        }
      }
      facts->insert_or_assign(info.sharedDownloadURL(), std::move(f));
    }
  }
  // Digests the new facts do not show stay known, for a file that comes back as it was.
  retireUnshown(*facts);
  if (!sameFacts(*facts, *facts_)) {
    facts_ = std::move(facts);
    publishFacts();
  }
  completeCatalogue();
  images.reset();
  work.shrink_to_fit();  // kept while it is worked through
  // A look at a large tree replaces maps of every image; what they held goes back now.
  base::returnFreedMemory();
  return work;
}

void Digester::flush() {
  lastFlush_ = Clock::now();
  if (updates_.empty()) return;
  auto facts = std::make_shared<DigestMap>(*facts_);
  for (const auto& [url, digest] : updates_) {
    auto it = facts->find(url);
    if (it == facts->end()) {
      retired_.insert_or_assign(url, digest);
      continue;
    }
    if (!retired_.empty()) retired_.erase(url);
    // The digest describes the file as it was read, which may be newer than the look that queued it.
    ImageFacts& f = it->second;
    f.setComputed(digest);
    if (f.mismatch()) {
      const std::string computed = toHex(digest.sha256);
      if (reportedMismatch_.insert(std::string(url.view()) + " " + std::string(f.sidecarSha256()) + " " + computed)
              .second) {
        shell::logf("SHA-256 불일치 (%s): 게시된 값 %s, 계산한 값 %s", {url, f.sidecarSha256(), computed});
      }
    }
  }
  updates_.clear();
  facts_ = std::move(facts);
  publishFacts();
  completeCatalogue();
  base::returnFreedMemory();  // the maps just replaced
}

void Digester::publishFacts() { config_.published->publish(facts_); }

void Digester::completeCatalogue() {
  for (;;) {
    auto current = config_.catalogue->snapshot();
    auto next = withDigests(current, *facts_);
    if (next == current) {
      completed_ = std::move(current);
      return;
    }
    if (config_.catalogue->publishIfCurrent(current, next)) {
      completed_ = std::move(next);
      return;
    }
  }
}

void Digester::progressLine(std::int64_t bytesLeft) {
  std::size_t done = 0;
  for (const auto& [url, f] : *facts_) done += f.computed() ? 1 : 0;
  done += updates_.size();
  shell::logf("SHA-256 계산 진행: 이미지 %v개 중 %v개 완료, %v GB 남음",
              {std::to_string(imagesTotal_), std::to_string(done), gigabytes(bytesLeft)});
  nextProgress_ = Clock::now() + config_.progressInterval;
}

void Digester::hash(const Work& work, std::stop_token& stop, std::int64_t& bytesLeft) {
  const std::int64_t leftBefore = bytesLeft;
  hasher_.submit(pathOf(work.url));
  std::optional<Hasher::Result> result;
  while (!(result = hasher_.wait(kCataloguePoll))) {
    if (stop.stop_requested()) hasher_.cancel();
    reportPriority();
    if (Clock::now() >= nextProgress_) progressLine(leftBefore - hasher_.bytesDone());
    // A rescan published meanwhile gets the digests already known at once.
    if (config_.catalogue->snapshot() != completed_) completeCatalogue();
    if (!updates_.empty() && Clock::now() - lastFlush_ >= kPublishInterval) flush();
  }
  bytesLeft = leftBefore - work.size;
  if (!*result) {
    switch (result->error().kind) {
      case DigestFailure::stopped:
        return;
      case DigestFailure::changed:
        skipped_[work.url] = Skip{work.size, work.modTime, Clock::now() + config_.recheckInterval};
        return;
      case DigestFailure::unreadable:
        skipped_[work.url] = Skip{work.size, work.modTime, Clock::time_point::max()};
        if (reportedUnreadable_.insert(UrlAndTime{work.url, work.modTime}).second) {
          shell::logf("다이제스트 계산 실패 (%s): %v", {work.url, result->error().message});
        }
        return;
    }
  }
  ++hashed_;
  skipped_.erase(work.url);
  ComputedDigest& computed = **result;
  const FileDigest digest = computed;
  const FileDigest* before = knownDigest(work.url);
  if (!computed.extractError.empty() && !damageLoggedFor(work.url, digest.modTime, before)) {
    shell::logf("xz 압축 해제 실패, 압축 해제 크기와 SHA-256 없음 (%s): %v", {work.url, computed.extractError});
  }
  replaceKnown(work.url, before, digest);
  // The pieces are kept by the store; only those it could not take stay in memory.
  bool stored = false;
  if (config_.database) {
    // A failure the store logged already (once for an outage of its server) is not logged again.
    auto saved = config_.database->saveDigest(toRow(work.url, digest, computed.pieces));
    if (!saved && !saved.error().alreadyLogged) {
      shell::logf("다이제스트 저장 실패 (%s): %v", {work.url, saved.error().message});
    }
    stored = saved.has_value();
  }
  if (stored) {
    config_.published->releasePieces(work.url);
  } else {
    config_.published->holdPieces(work.url, digest, std::move(computed.pieces));
  }
  // Published in batches: with many small images, a copy of the map per
  // image would cost time quadratic in their number.
  updates_.emplace_back(work.url, digest);
  if (Clock::now() - lastFlush_ >= kPublishInterval) flush();
}

void Digester::reportPriority() {
  if (priorityReported_ || hasher_.threadId() == 0) return;
  priorityReported_ = true;
  if (std::string failed = hasher_.priorityFailure(); !failed.empty()) {
    shell::logf("다이제스트 스레드 우선순위 설정 실패 (%s): %v", {"SCHED_IDLE, ioprio", failed});
  }
}

void Digester::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "digest-books");
  if (firstLookOnThread_) {
    loadStored();
    pending_ = survey(config_.catalogue->snapshot());  // gives back the pages of the map it replaced
  }
  std::vector<Work> work = std::move(pending_);
  while (!stop.stop_requested()) {
    if (!work.empty()) {
      setIdle(false);
      std::int64_t bytesLeft = 0;
      for (const Work& w : work) bytesLeft += w.size;
      if (nextProgress_ == Clock::time_point{}) nextProgress_ = Clock::now() + config_.progressInterval;
      for (const Work& w : work) {
        if (stop.stop_requested()) return;
        hash(w, stop, bytesLeft);
        // A new catalogue: look again before going on (what is known is not read again).
        if (config_.catalogue->snapshot() != completed_) break;
      }
      flush();
      work = survey(config_.catalogue->snapshot());
      continue;
    }
    // Nothing left: the progress clock starts afresh with the next work.
    nextProgress_ = Clock::time_point{};
    reportPriority();
    setIdle(true);
    const auto recheck = Clock::now() + config_.recheckInterval;
    auto settled = Clock::now() + kSettleTime;
    while (!stop.stop_requested() && Clock::now() < recheck && config_.catalogue->snapshot() == completed_ &&
           !config_.published->takeLookRequest()) {
      std::this_thread::sleep_for(kCataloguePoll);
      // The maps last replaced are freed by the readers that held them, once
      // they take the new ones: give their pages back then, not only at the
      // next look.
      if (Clock::now() >= settled) {
        base::returnFreedMemory();
        settled = Clock::time_point::max();
      }
    }
    if (stop.stop_requested()) return;
    work = survey(config_.catalogue->snapshot());
  }
}

void startDigester() {
  // Never destroyed: the process has no orderly stop, and a destructor run by
  // exit() would wait for a file being hashed.
  auto* digester = new Digester(DigesterConfig{&catalogue::appState, shell::imageRootPath, store::db, &digestState});
  digester->startInBackground();
}

}  // namespace digest
