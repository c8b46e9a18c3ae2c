#include "catalogue/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/path.h"
#include "shell/log.h"

namespace catalogue {
namespace {

constexpr std::string_view kImageSuffix = ".img.xz";
constexpr std::string_view kSidecarSuffix = ".img.xz.md5sum";
constexpr std::string_view kDownloadPrefix = "/download/";
constexpr std::string_view kNoChecksum = "N/A";
constexpr std::size_t kMinimumParts = 4;  // board, codename, variant, file name

// Sidecar reads and count lookups are independent short waits (a file read, a
// read transaction of their own) and most of a scan's time on a large tree, so
// a few threads do them while the walk goes on. Images go to them in batches;
// a tree with fewer images than one batch starts no thread at all.
constexpr unsigned kMaxWorkers = 8;
constexpr std::size_t kImagesPerBatch = 64;

// An image met by the walk; Checksum and Count are filled in afterwards, and
// for a link the size and time of what it leads to. The walk examines few
// images itself: most are examined where they are completed, on the workers.
struct FoundImage {
  FileInfo info;
  bool isLink = false;
  bool examined = false;  // Size, ModTime and isLink are from its lstat
  int statErrno = 0;      // it could not be examined: the scan fails
};

// What the walk puts before a path below the root: the cleaned root and a "/"
// ("." joins as nothing), so that prefix + relative path is the walk's path.
std::string walkPrefix(const std::string& root) {
  const std::string clean = base::cleanPath(root);
  return clean == "." ? "" : clean == "/" ? "/" : clean + "/";
}

// The walk's path of an image found below the root whose walkPrefix is
// `prefix`. Made again where it is needed rather than kept with each image: a
// large tree's paths would be most of a scan's memory, and lie between the
// entries it keeps.
std::string pathOf(const std::string& prefix, const FoundImage& image) {
  return prefix + std::string(image.info.DownloadURL().substr(kDownloadPrefix.size()));
}

// The labels of the images met so far, one record per board/codename/variant
// directory, so that every image of a directory shares them. Walk thread only.
class Groups {
 public:
  const std::shared_ptr<const ImageGroup>& of(std::string_view board, std::string_view codename,
                                              std::string_view variant) {
    key_.assign(board).append(1, '/').append(codename).append(1, '/').append(variant);
    auto it = groups_.find(key_);
    if (it == groups_.end()) {
      it = groups_.emplace(key_, std::make_shared<const ImageGroup>(ImageGroup{
                                     boardLabel(board), releaseLabel(codename), variantLabel(variant)})).first;
    }
    return it->second;
  }

 private:
  std::string key_;
  std::unordered_map<std::string, std::shared_ptr<const ImageGroup>> groups_;
};

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `path` relative to `root`, lexically; nullopt when it is not below it. The
// walk builds every path as the cleaned root joined with names, so for its
// entries this is exactly the names on the way ("." for the root itself).
std::optional<std::string> relativePath(const std::string& root, const std::string& path) {
  const std::string base = base::cleanPath(root);
  const std::string target = base::cleanPath(path);
  if (target == base) return ".";
  if (base == ".") {
    if (target.starts_with('/') || target == ".." || target.starts_with("../")) return std::nullopt;
    return target;
  }
  const std::size_t prefix = base == "/" ? 1 : base.size() + 1;
  if (target.size() <= prefix || !target.starts_with(base) || target[prefix - 1] != '/') return std::nullopt;
  return target.substr(prefix);
}

std::vector<std::string_view> splitSlash(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

// The sidecar of an image: the first ".img.xz" of the whole path, root
// included, gets ".md5sum" after it.
std::string sidecarPathOf(const std::string& imagePath) {
  std::string sidecar = imagePath;
  if (const std::size_t at = sidecar.find(kImageSuffix); at != std::string::npos) {
    sidecar.replace(at, kImageSuffix.size(), kSidecarSuffix);
  }
  return sidecar;
}

// The whole content of a regular file; nullopt when it cannot be read. Anything
// else (a directory, a FIFO, a device) counts as unreadable: a FIFO would stall
// the scan and a device might never end.
std::optional<std::string> readRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::int64_t countOf(std::string_view downloadURL, const CountLookup& lookup) {
  auto count = lookup(downloadURL);
  if (count) return *count;
  shell::logf("카운트 조회 실패 (%s): %v", {downloadURL, count.error()});
  return 0;
}

void sortBoard(std::vector<FileInfo>& files) { std::sort(files.begin(), files.end(), catalogueOrder); }

// Sorts every board's list; the boards are independent, so a large catalogue
// sorts them on a few threads at once.
void sortBoards(BoardMap& images) {
  std::vector<std::vector<FileInfo>*> lists;
  std::size_t total = 0;
  for (auto& [board, files] : images) {
    lists.push_back(&files);
    total += files.size();
  }
  const unsigned threads = std::min<unsigned>({kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()),
                                               static_cast<unsigned>(lists.size())});
  if (threads < 2 || total < kImagesPerBatch * 16) {
    for (auto* files : lists) sortBoard(*files);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < lists.size();) sortBoard(*lists[i]);
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: this one sorts the rest
      }
    }
    work();
  }  // joins
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of digits at the start of `text`.
std::size_t digitRun(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  return n;
}

// Two runs of digits as numbers, of any length: without leading zeros, the
// longer is larger, and equal lengths compare digit by digit.
int compareNumbers(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::chrono::system_clock::time_point modificationTime(const struct stat& status) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// The image's own status (a link's, not its target's).
void takeStatus(FoundImage& image, const struct stat& status) {
  image.info.Size = status.st_size;
  image.info.ModTime = modificationTime(status);
  image.isLink = S_ISLNK(status.st_mode);
  image.examined = true;
}

// Examines an image the walk listed but did not examine; false (with
// statErrno) when it no longer can be.
bool examine(FoundImage& image, const std::string& prefix) {
  if (image.examined) return true;
  struct stat status {};
  if (::lstat(pathOf(prefix, image).c_str(), &status) != 0) {
    image.statErrno = errno;
    return false;
  }
  takeStatus(image, status);
  return true;
}

// The error of the first image, in walk order, that could not be examined.
std::optional<Error> firstStatusError(const std::vector<FoundImage>& images, const std::string& prefix) {
  for (const FoundImage& image : images) {
    if (image.statErrno != 0) return pathError("lstat", pathOf(prefix, image), image.statErrno);
  }
  return std::nullopt;
}

}  // namespace

int naturalCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      const std::size_t m = digitRun(a.substr(i)), n = digitRun(b.substr(j));
      if (int c = compareNumbers(a.substr(i, m), b.substr(j, n)); c != 0) return c;
      i += m;
      j += n;
      continue;
    }
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  const int bytes = a.compare(b);
  return bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
}

bool catalogueOrder(const FileInfo& a, const FileInfo& b) {
  if (a.group() != b.group()) {  // images of one group share its labels
    if (a.Release() != b.Release()) return a.Release() < b.Release();
    if (a.Variant() != b.Variant()) return a.Variant() < b.Variant();
  }
  if (int c = naturalCompare(a.FileName(), b.FileName()); c != 0) return c > 0;  // newest name first
  return a.DownloadURL() < b.DownloadURL();
}

std::string readChecksum(const std::string& sidecarPath) {
  const auto content = readRegularFile(sidecarPath);
  if (!content) return std::string(kNoChecksum);
  // A readable sidecar without any field (empty, or only white space) has no
  // checksum either; the page shows the same "N/A" as for a missing one rather
  // than an empty cell.
  const auto field = firstField(*content);
  return field ? std::string(*field) : std::string(kNoChecksum);
}

namespace {

// Completes the images of one scan (checksum and count) on up to kMaxWorkers
// threads while the walk is still finding more.
class Completer {
 public:
  // Images are found below the root whose walkPrefix is `prefix`.
  Completer(std::string prefix, const CountLookup& lookup) : prefix_(std::move(prefix)), lookup_(lookup) {}
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;
  ~Completer() { abandon(); }

  // Walk thread: one more image to complete.
  void add(FoundImage image) {
    pending_.push_back(std::move(image));
    if (pending_.size() == kImagesPerBatch) handOver();
  }

  // Walk thread: completes what is left (helping the workers) and gives every
  // image in the order it was added.
  std::vector<FoundImage> finish() {
    handOver();
    close(false);
    work();
    workers_.clear();  // joins
    std::vector<FoundImage> all;
    all.reserve(batches_.size() * kImagesPerBatch);
    for (auto& batch : batches_) std::move(batch->begin(), batch->end(), std::back_inserter(all));
    return all;
  }

  // Drops what is not yet completed and waits for the workers to stop.
  void abandon() {
    close(true);
    workers_.clear();
  }

  // Walk thread, after an error of the walk: abandons the rest and gives the
  // error of the first image (in walk order, so before the walk's error) that
  // cannot be examined, if any. Images not yet completed are only examined.
  std::optional<Error> abandonWithFirstStatusError() {
    abandon();
    for (auto& batch : batches_) std::move(batch->begin(), batch->end(), std::back_inserter(pending_));
    batches_.clear();
    for (FoundImage& image : pending_) {
      if (!examine(image, prefix_)) break;
    }
    return firstStatusError(pending_, prefix_);
  }

 private:
  void handOver() {
    if (pending_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::make_unique<std::vector<FoundImage>>(std::move(pending_)));
    }
    pending_.clear();
    ready_.notify_one();
    if (workers_.size() < kMaxWorkers && workers_.size() + 1 < std::max(1u, std::thread::hardware_concurrency())) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No more threads to be had: the running ones and finish() do the work.
      }
    }
  }

  void close(bool dropRest) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (dropRest) next_ = batches_.size();
    }
    ready_.notify_all();
  }

  void work() {
    for (;;) {
      std::vector<FoundImage>* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return next_ < batches_.size() || closed_; });
        if (next_ == batches_.size()) return;
        batch = batches_[next_++].get();  // stays where it is while batches_ grows
      }
      for (FoundImage& image : *batch) complete(image);
    }
  }

  void complete(FoundImage& image) {
    if (!examine(image, prefix_)) return;  // the scan fails with it: no lookup
    const std::string path = pathOf(prefix_, image);
    image.info.setChecksum(readChecksum(sidecarPathOf(path)));
    image.info.Count = countOf(image.info.DownloadURL(), lookup_);
    // A link is served as the file it leads to, so the page shows that file's
    // size and time; a dangling link keeps its own.
    struct stat target {};
    if (image.isLink && ::stat(path.c_str(), &target) == 0) {
      image.info.Size = target.st_size;
      image.info.ModTime = modificationTime(target);
    }
  }

  const std::string prefix_;
  const CountLookup& lookup_;
  std::vector<FoundImage> pending_;  // walk thread only
  std::vector<std::jthread> workers_;  // walk thread only

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<std::vector<FoundImage>>> batches_;  // in walk order
  std::size_t next_ = 0;  // the first batch no thread has taken
  bool closed_ = false;   // no more batches will come
};

// The per-entry step: passes the walk's error on (which ends the scan), passes
// over what is not a catalogued image and derives the labels of what is.
std::expected<void, Error> scanEntry(const std::string& root, const WalkEntry& entry,
                                     const std::optional<Error>& error, Groups& groups, Completer& found) {
  if (error) return std::unexpected(*error);
  if (entry.type == EntryType::directory) return {};
  const std::string& path = entry.path;
  const std::string_view name = baseName(path);
  if (!name.ends_with(kImageSuffix)) return {};

  // A path the walk gave is always below the root; anything else counts as too short.
  const std::string relPath = relativePath(root, path).value_or("");
  const std::vector<std::string_view> parts = splitSlash(relPath);
  if (parts.size() < kMinimumParts) return {};

  FoundImage image;
  image.info = FileInfo(groups.of(parts[0], parts[1], parts[2]), std::string(kDownloadPrefix) + relPath, name);
  if (entry.status) takeStatus(image, *entry.status);  // else a worker examines it
  found.add(std::move(image));
  return {};
}

// Groups the records by board, each list in walk order, then sorts each list.
// The lists are sized exactly: a published map lives long and is never added to.
BoardMap groupByBoard(std::vector<FoundImage>&& found) {
  std::unordered_map<std::string_view, std::size_t> sizes;
  for (const FoundImage& image : found) ++sizes[image.info.Board()];
  BoardMap images;
  images.reserve(sizes.size());
  for (const auto& [board, size] : sizes) images[std::string(board)].reserve(size);
  for (FoundImage& image : found) {
    images.find(image.info.Board())->second.push_back(std::move(image.info));
  }
  sortBoards(images);
  return images;
}

}  // namespace

void refreshImageList(AppState& state, const std::string& root, const CountLookup& lookup,
                      const DirectoryHook& beforeListing) {
  shell::logMessage("이미지 목록을 갱신합니다...");
  Groups groups;
  const std::string prefix = walkPrefix(root);
  Completer found(prefix, lookup);  // private to this scan until it is published
  // A directory's type and a sidecar's name are all the walk needs; an image's
  // size and time come from its status, which the workers take, so the walk
  // only reads directories. An image that cannot be examined fails the scan
  // as the walk's own error would, the first in walk order.
  const WalkOptions options{nullptr, beforeListing};
  auto walked = walkEntries(root, [&](const WalkEntry& entry, const std::optional<Error>& error) {
    return scanEntry(root, entry, error, groups, found);
  }, options);
  if (!walked) {
    // So no lookup of this scan logs after its error line.
    const std::optional<Error> earlier = found.abandonWithFirstStatusError();
    shell::logf("디렉토리 스캔 중 오류 발생: %v", {(earlier ? *earlier : walked.error()).message});
    return;
  }
  std::vector<FoundImage> images = found.finish();
  if (const std::optional<Error> failed = firstStatusError(images, prefix)) {
    shell::logf("디렉토리 스캔 중 오류 발생: %v", {failed->message});
    return;
  }
  state.publish(std::make_shared<const BoardMap>(groupByBoard(std::move(images))));
  shell::logMessage("이미지 목록 갱신 완료.");
}

}  // namespace catalogue
