// The HTTP layer's costs. Two modes:
//
//   http_bench                      micro benchmarks (sniffing, routing, a whole
//                                   keep-alive exchange over loopback)
//   http_bench --serve PORT         a server for load tools: "/4k" answers a
//                                   4 KiB body, "/file" a 4 KiB file through the
//                                   file responder, every other path "hello"
//                                   (HTTP_BENCH_REPORT_ALLOCS=1: the process's
//                                   allocations so far, once a second)
//
// bench/http_bench.sh drives the second mode with wrk beside nginx.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "http/router.h"
#include "http/server.h"
#include "http/date.h"
#include "http/sniff.h"
#include "digest/digest_state.h"
#include "digest/sha256.h"
#include "shell/options.h"
#include "store/store.h"
#include "web/download.h"
#include "web/routes.h"

// Every allocation of the process is counted, except those of threads that
// opt out (the benchmark's own client), so that a benchmark can report the
// server's allocations per request.
namespace {
std::atomic<std::uint64_t> gAllocations{0};
// HTTP_BENCH_TRACE_ALLOCS=N prints the call stacks of the first N counted
// allocations of each measured loop to stderr (addr2line -f -C -e <binary>
// names the offsets), to find where a path allocates.
std::atomic<int> gTraced{0};
thread_local bool gUncounted = false;
void traceAllocation() {
  void* frames[24];
  const int n = ::backtrace(frames, 24);
  ::backtrace_symbols_fd(frames, n, 2);
  (void)!::write(2, "--\n", 3);
}
void* countedAllocation(std::size_t size) {
  if (!gUncounted) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (gTraced.load(std::memory_order_relaxed) > 0 && gTraced.fetch_sub(1) > 0) traceAllocation();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

const std::string kBody4k(4096, 'x');

// A 4 KiB file for the static-file routes, made when the benchmarks start, and
// a path beside it that names nothing. Both are chosen without a copy, so that
// the handler adds no allocation of its own to the server's.
std::string gFilePath;
std::string gMissingPath;

void benchHandler(http::ResponseWriter& w, const http::Request& r) {
  if (r.path == "/file") {
    web::serveStaticFile(w, r, gFilePath);
  } else if (r.path == "/missing") {
    web::serveStaticFile(w, r, gMissingPath);
  } else if (r.path == "/4k") {
    w.header().set("Content-Type", "application/octet-stream");
    w.write(kBody4k);
  } else {
    w.write("hello");
  }
}

void BM_Sniff(benchmark::State& state) {
  std::string page = "<!DOCTYPE html><html><head><title>t</title></head><body>" + std::string(600, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(http::sniffContentType(page));
}
BENCHMARK(BM_Sniff);

// One request and its response on a kept-alive loopback connection; the
// counter "allocs" is the server's allocations per request. The benchmark
// library prints it with a unit prefix: "78u" is 78 per million requests
// (one allocation in the whole loop, as the Date text made once a second),
// not 78 per request.
void keepAliveExchange(benchmark::State& state, const http::Handler& handler, const std::string& method,
                       const std::string& path, const std::string& fields = "") {
  gUncounted = true;
  auto server = http::Server::listen("127.0.0.1:0", handler);
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  std::thread serving([&] { (void)(*server)->serve(); });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((*server)->port());
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: b\r\n" + fields + "\r\n";
  const bool head = method == "HEAD";
  std::string response;
  response.reserve(65536);
  auto exchange = [&] {
    ::send(fd, request.data(), request.size(), 0);
    response.clear();
    char buffer[16384];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      response.append(buffer, static_cast<std::size_t>(n));
      std::size_t end = response.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      if (std::size_t at = response.find("Content-Length: "); at < end) length = std::stoul(response.substr(at + 16));
      if (head || response.size() >= end + 4 + length) break;
    }
  };
  // The first exchanges set the connection and the serving thread up.
  for (int i = 0; i < 100; ++i) exchange();
  if (const char* trace = std::getenv("HTTP_BENCH_TRACE_ALLOCS")) {
    void* warm[1];
    (void)::backtrace(warm, 1);  // loads what backtrace needs before counting starts
    gTraced = std::atoi(trace);
  }
  const std::uint64_t before = gAllocations.load();
  for (auto _ : state) exchange();
  const std::uint64_t allocations = gAllocations.load() - before;
  gTraced = 0;
  ::close(fd);
  (*server)->shutdown();
  serving.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_KeepAliveExchange(benchmark::State& state) { keepAliveExchange(state, benchHandler, "GET", "/4k"); }
BENCHMARK(BM_KeepAliveExchange)->UseRealTime();

std::string ifModifiedSince(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return "If-Modified-Since: " + http::formatHttpDate(st.st_mtime) + "\r\n";
}

// The same with the file responder: a 4 KiB file, a range of it, its header
// alone, the same file not modified since the client's copy (304), and a
// missing file (404).
void BM_KeepAliveStaticFile(benchmark::State& state) { keepAliveExchange(state, benchHandler, "GET", "/file"); }
BENCHMARK(BM_KeepAliveStaticFile)->UseRealTime();
void BM_KeepAliveStaticRange(benchmark::State& state) {
  keepAliveExchange(state, benchHandler, "GET", "/file", "Range: bytes=100-1099\r\n");
}
BENCHMARK(BM_KeepAliveStaticRange)->UseRealTime();
void BM_KeepAliveStaticHead(benchmark::State& state) { keepAliveExchange(state, benchHandler, "HEAD", "/file"); }
BENCHMARK(BM_KeepAliveStaticHead)->UseRealTime();
void BM_KeepAliveNotModified(benchmark::State& state) {
  keepAliveExchange(state, benchHandler, "GET", "/file", ifModifiedSince(gFilePath));
}
BENCHMARK(BM_KeepAliveNotModified)->UseRealTime();
void BM_KeepAliveMissing(benchmark::State& state) { keepAliveExchange(state, benchHandler, "GET", "/missing"); }
BENCHMARK(BM_KeepAliveMissing)->UseRealTime();

// The service's own routes: "/download/" of a 4 KiB image with a name that
// needs escapes and is longer than a short string (counted in a SQLite store,
// with its digest fields), a range of it, its header, its 304 to both kinds
// of condition, and a missing image below "/download/" (404, not counted).
const http::Router& serviceRouter() {
  static const http::Router router = [] {
    http::Router r;
    web::registerRoutes(r);
    return r;
  }();
  return router;
}
const http::Handler& serviceHandler() {
  static const http::Handler handler = serviceRouter().asHandler();
  return handler;
}
const std::string kImageTarget = "/download/Board%20X/a%20long%20image%20%231%20100%25%20%3F%20%C3%BC.img.xz";
std::string gImagePath;  // the file kImageTarget names

void BM_KeepAliveDownload(benchmark::State& state) { keepAliveExchange(state, serviceHandler(), "GET", kImageTarget); }
BENCHMARK(BM_KeepAliveDownload)->UseRealTime();
void BM_KeepAliveDownloadRange(benchmark::State& state) {
  keepAliveExchange(state, serviceHandler(), "GET", kImageTarget, "Range: bytes=100-1099\r\n");
}
BENCHMARK(BM_KeepAliveDownloadRange)->UseRealTime();
void BM_KeepAliveDownloadHead(benchmark::State& state) {
  keepAliveExchange(state, serviceHandler(), "HEAD", kImageTarget);
}
BENCHMARK(BM_KeepAliveDownloadHead)->UseRealTime();
void BM_KeepAliveDownloadNotModified(benchmark::State& state) {
  keepAliveExchange(state, serviceHandler(), "GET", kImageTarget, ifModifiedSince(gImagePath));
}
BENCHMARK(BM_KeepAliveDownloadNotModified)->UseRealTime();
void BM_KeepAliveDownloadNoneMatch(benchmark::State& state) {
  keepAliveExchange(state, serviceHandler(), "GET", kImageTarget, "If-None-Match: *\r\n");
}
BENCHMARK(BM_KeepAliveDownloadNoneMatch)->UseRealTime();
void BM_KeepAliveDownloadMissing(benchmark::State& state) {
  keepAliveExchange(state, serviceHandler(), "GET", "/download/Board%20X/no%20such%20image%20here.img.xz");
}
BENCHMARK(BM_KeepAliveDownloadMissing)->UseRealTime();

// An image tree with the file kImageTarget names, its digest published as the
// digester would, and a store for the counts, all below `dir`.
bool makeServiceTree(const std::string& dir) {
  shell::imageRootPath = dir + "/images";
  shell::dbFile = dir + "/metadata.db";
  const std::string board = shell::imageRootPath + "/Board X";
  if (::mkdir(shell::imageRootPath.c_str(), 0755) != 0 || ::mkdir(board.c_str(), 0755) != 0) return false;
  gImagePath = board + "/a long image #1 100% ? \xC3\xBC.img.xz";
  int fd = ::open(gImagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, kBody4k.data(), kBody4k.size()) == static_cast<ssize_t>(kBody4k.size());
  ::close(fd);
  struct stat st {};
  if (!written || ::stat(gImagePath.c_str(), &st) != 0) return false;
  digest::FileDigest computed;
  computed.size = st.st_size;
  computed.modTime = digest::modTimeNanos(st);
  computed.sha256 = digest::sha256Of(kBody4k);
  auto digests = std::make_shared<digest::DigestMap>();
  (*digests)[catalogue::SharedText("/download/Board X/a long image #1 100% ? \xC3\xBC.img.xz")].setComputed(computed);
  digest::digestState.publish(std::move(digests));
  store::initDB();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char dirTemplate[] = "/tmp/http_bench_XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) {
    std::perror("http_bench: temporary directory");
    return 1;
  }
  const std::string dir = dirTemplate;
  // Names longer than a short string, as image names are.
  gFilePath = dir + "/a 4 KiB image with a long name.img.xz";
  gMissingPath = dir + "/a missing image with a long name.img.xz";
  int fileFd = ::open(gFilePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool written = fileFd >= 0 && ::write(fileFd, kBody4k.data(), kBody4k.size()) ==
                                          static_cast<ssize_t>(kBody4k.size());
  if (fileFd >= 0) ::close(fileFd);
  if (!written) {
    std::perror("http_bench: temporary file");
    std::filesystem::remove_all(dir);
    return 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    // HTTP_BENCH_REPORT_ALLOCS=1: the count of allocations so far on stderr
    // once a second, so that a load tool's run gives allocations per request.
    if (std::getenv("HTTP_BENCH_REPORT_ALLOCS") != nullptr) {
      std::thread([] {
        gUncounted = true;
        while (true) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          std::fprintf(stderr, "allocations %llu\n", static_cast<unsigned long long>(gAllocations.load()));
        }
      }).detach();
    }
    http::Error error = http::listenAndServe(std::string(":") + argv[2], benchHandler);
    std::fprintf(stderr, "%s\n", error.message.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  if (!makeServiceTree(dir)) {
    std::perror("http_bench: image tree");
    std::filesystem::remove_all(dir);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
