// The change watcher with the real scan, in process:
//
//   watcher_bench burst DIR      10,000 file creations in one burst into a
//                                watched directory of a fresh tree under DIR:
//                                rescans, change lines and error (overflow) lines
//   watcher_bench latency ROOT   on an existing tree (bench/watcher_make_tree.sh):
//                                time from the last change (an image and its
//                                sidecar written) to the new snapshot being
//                                visible, next to one scan alone
//
// The quiet period is the service's, 2 s. The log goes to a file beside the
// tree and is counted afterwards. Figures go to standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/scan.h"
#include "catalogue/walk.h"
#include "catalogue/watch_files.h"
#include "shell/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts add() calls, so the bench knows when the initial walk is done.
class CountingWatcher final : public catalogue::ChangeWatcher {
 public:
  explicit CountingWatcher(std::shared_ptr<catalogue::ChangeWatcher> inner) : inner_(std::move(inner)) {}
  // The count goes up after the inner call returns, whether it succeeded or failed, so a directory
  // that cannot be watched still counts towards the total that Service waits for.
  std::expected<void, catalogue::Error> add(const std::string& path) override {
    auto result = inner_->add(path);
    ++adds;
    return result;
  }
  // Forwarded without counting: the wait in Service goes by add() alone.
  std::expected<void, catalogue::Error> watchDirectory(const std::string& path) override {
    return inner_->watchDirectory(path);
  }
  std::vector<std::string> watchedPaths() override { return inner_->watchedPaths(); }
  std::optional<catalogue::WatchItem> next() override { return inner_->next(); }
  void close() override { inner_->close(); }
  // Incremented on the loop's thread and polled by the thread constructing Service, hence atomic.
  std::atomic<int> adds = 0;

 private:
  std::shared_ptr<catalogue::ChangeWatcher> inner_;
};

// Entries that come without a status are skipped, and errors handed to the callback are ignored.
int directoriesOf(const std::string& root) {
  int count = 0;
  (void)catalogue::walkTree(root, [&](const std::string&, const struct stat* status, const std::optional<catalogue::Error>&)
                                      -> std::expected<void, catalogue::Error> {
    if (status && S_ISDIR(status->st_mode)) ++count;
    return {};
  });
  return count;
}

// The search resumes one byte after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Streams until end of file instead of asking for a size, which also suits /proc files, whose
// reported size is 0. A file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The watch loop over `root` with the real scan into `state`, on its own thread.
struct Service {
  // Returns once add() has been called as often as there are directories, so changes made
  // afterwards fall on watched ones. The tree must hold still meanwhile, as the total is taken
  // before the loop starts. `state` and `rescans` are held by reference on the loop's thread and
  // must outlive this object.
  Service(const std::string& root, catalogue::AppState& state, std::atomic<int>& rescans) {
    auto created = catalogue::ChangeWatcher::create();
    if (!created) std::abort();
    watcher = std::make_shared<CountingWatcher>(*created);
    const int directories = directoriesOf(root);
    loop = std::thread([this, root, &state, &rescans] {
      catalogue::runWatchLoop(watcher, root, [&, root](const catalogue::DirectoryHook& beforeListing) {
        catalogue::refreshImageList(state, root, [](std::string_view) { return std::int64_t{0}; }, beforeListing);
        // Counted after the refresh returns, so a reader that sees 1 knows that a whole scan is
        // done.
        ++rescans;
      }, catalogue::kQuietPeriod);
    });
    while (watcher->adds < directories) std::this_thread::sleep_for(1ms);
  }
  // Closing comes first because it is what ends the loop; join() would otherwise wait on a loop
  // still running. Destroying the thread unjoined would terminate the process.
  ~Service() {
    watcher->close();
    loop.join();
  }
  std::shared_ptr<CountingWatcher> watcher;
  std::thread loop;
};

void createEmpty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  ::close(fd);
}

void writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

int burst(const std::string& dir) {
  constexpr int kFiles = 10000;
  const std::string root = dir + "/root";
  // Made before the service starts, so that the initial walk finds the directory that takes the
  // burst.
  std::filesystem::create_directories(root + "/qubrixa7/jammy/server");
  const std::string logPath = dir + "/burst.log";
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  shell::setLogDescriptor(logFd);

  catalogue::AppState state;
  std::atomic<int> rescans = 0;
  {
    // The inner block ends the service, and with it the loop's thread, before the log descriptor
    // is switched back and closed.
    Service service(root, state, rescans);
    const auto start = Clock::now();
    for (int i = 0; i < kFiles; ++i) createEmpty(root + "/qubrixa7/jammy/server/f" + std::to_string(i) + ".img.xz");
    const auto created = Clock::now();
    while (rescans.load() < 1) std::this_thread::sleep_for(1ms);
    // Taken after `created` even if a rescan finished during the burst; the printed delay is then
    // close to 0, never negative.
    const auto rescanned = Clock::now();
    // Twice the quiet period, so a rescan set off by late events has time to start and be counted.
    std::this_thread::sleep_for(4s);  // would a second rescan follow?
    const std::string log = readAll(logPath);
    // The line has no newline of its own: the text read from /proc brings one.
    std::printf("burst: %d creations in %.0f ms; max_queued_events %s", kFiles,
                std::chrono::duration<double, std::milli>(created - start).count(),
                readAll("/proc/sys/fs/inotify/max_queued_events").c_str());
    // The log is searched for these exact Korean texts, so a change to the wording there would
    // make the counts 0.
    std::printf("burst: change lines %d, error lines %d, rescans %d, first rescan done %.0f ms after the last creation\n",
                countOf(log, "파일 시스템 변경 감지: "), countOf(log, "파일 감시 오류:"), rescans.load(),
                std::chrono::duration<double, std::milli>(rescanned - created).count());
  }
  shell::setLogDescriptor(STDERR_FILENO);
  ::close(logFd);
  return 0;
}

// Walks every board's list until the name turns up. The latency loop repeats this on each poll, so
// its cost is part of the measured time.
bool visible(const catalogue::AppState& state, const std::string& fileName) {
  auto images = state.snapshot();
  for (const auto& [board, list] : *images) {
    for (const auto& info : list) {
      if (info.FileName() == fileName) return true;
    }
  }
  return false;
}

// Takes a copy, so the caller's order is kept. {40, 10, 20} sorts to {10, 20, 40} and index 3 / 2
// = 1 gives 20; an even count gives the upper of the middle two. The input must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int latency(const std::string& root) {
  constexpr int kRounds = 3;
  // Outside the watched root, so that writing the log is not itself a change in the tree.
  const std::string logPath = root + "/../latency.log";
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  shell::setLogDescriptor(logFd);
  catalogue::AppState state;
  std::atomic<int> rescans = 0;

  std::vector<double> scans;
  // These scans run before any watcher exists and without a listing hook, so they time the scan
  // alone.
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    catalogue::refreshImageList(state, root, [](std::string_view) { return std::int64_t{0}; });
    scans.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Counted before the rounds add their own images.
  std::size_t images = 0;
  auto snapshot = state.snapshot();
  for (const auto& [board, list] : *snapshot) images += list.size();

  std::vector<double> latencies;
  {
    Service service(root, state, rescans);
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "new-" + std::to_string(i) + ".img.xz";
      // This directory must already exist in the tree; writeText aborts if it cannot create the
      // file.
      const std::string path = root + "/qubrix0/focal/desktop-v0/" + name;
      writeText(path, "xz");
      writeText(path + ".md5sum", "0123456789abcdef0123456789abcdef  " + name + "\n");
      // The clock starts after the sidecar, the second of the two writes, so the figure includes
      // the quiet period as well as the rescan.
      const auto lastChange = Clock::now();
      while (!visible(state, name)) std::this_thread::sleep_for(1ms);
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - lastChange).count());
      std::this_thread::sleep_for(500ms);  // let the rescan's re-watch finish
    }
  }
  // Removed only after the service has stopped, so the deletions trigger no rescan and the tree is
  // ready for another run.
  for (int i = 0; i < kRounds; ++i) {
    const std::string path = root + "/qubrix0/focal/desktop-v0/new-" + std::to_string(i) + ".img.xz";
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".md5sum");
  }
  shell::setLogDescriptor(STDERR_FILENO);
  ::close(logFd);
  std::printf("latency: %zu images; one scan alone %.0f ms (median of %d); last change to visible snapshot %.0f ms "
              "(median of %d; quiet period 2000 ms)\n",
              images, median(scans), kRounds, median(latencies), kRounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "burst") return burst(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "latency") return latency(argv[2]);
  std::fprintf(stderr, "usage: %s burst DIR | latency ROOT\n", argv[0]);
  return 2;
}
