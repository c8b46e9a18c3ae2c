// The HTTP layer's costs. Two modes:
//
//   http_bench                      micro benchmarks (sniffing, routing, a whole
//                                   keep-alive exchange over loopback)
//   http_bench --serve PORT         a server for load tools: "/4k" answers a
//                                   4 KiB body, every other path "hello"
//
// bench/http_bench.sh drives the second mode with wrk beside nginx.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "http/router.h"
#include "http/server.h"
#include "http/date.h"
#include "http/sniff.h"
#include "web/download.h"

// Every allocation of the process is counted, except those of threads that
// opt out (the benchmark's own client), so that a benchmark can report the
// server's allocations per request.
namespace {
std::atomic<std::uint64_t> gAllocations{0};
thread_local bool gUncounted = false;
void* countedAllocation(std::size_t size) {
  if (!gUncounted) gAllocations.fetch_add(1, std::memory_order_relaxed);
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

// A 4 KiB file for the static-file routes, made when the benchmarks start.
std::string gFilePath;

void benchHandler(http::ResponseWriter& w, const http::Request& r) {
  if (r.path == "/file" || r.path == "/missing") {
    web::serveStaticFile(w, r, r.path == "/file" ? gFilePath : gFilePath + ".missing");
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
// counter "allocs" is the server's allocations per request.
void keepAliveExchange(benchmark::State& state, const std::string& path, const std::string& fields = "") {
  gUncounted = true;
  auto server = http::Server::listen("127.0.0.1:0", benchHandler);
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
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: b\r\n" + fields + "\r\n";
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
      std::size_t head = response.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      std::size_t length = 0;
      if (std::size_t at = response.find("Content-Length: "); at < head) length = std::stoul(response.substr(at + 16));
      if (response.size() >= head + 4 + length) break;
    }
  };
  // The first exchanges set the connection and the serving thread up.
  for (int i = 0; i < 100; ++i) exchange();
  const std::uint64_t before = gAllocations.load();
  for (auto _ : state) exchange();
  const std::uint64_t allocations = gAllocations.load() - before;
  ::close(fd);
  (*server)->shutdown();
  serving.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_KeepAliveExchange(benchmark::State& state) { keepAliveExchange(state, "/4k"); }
BENCHMARK(BM_KeepAliveExchange)->UseRealTime();

// The same with the file responder: a 4 KiB file, the same file not modified
// since the client's copy (304), and a missing file (404).
void BM_KeepAliveStaticFile(benchmark::State& state) { keepAliveExchange(state, "/file"); }
BENCHMARK(BM_KeepAliveStaticFile)->UseRealTime();
void BM_KeepAliveNotModified(benchmark::State& state) {
  struct stat st {};
  ::stat(gFilePath.c_str(), &st);
  keepAliveExchange(state, "/file", "If-Modified-Since: " + http::formatHttpDate(st.st_mtime) + "\r\n");
}
BENCHMARK(BM_KeepAliveNotModified)->UseRealTime();
void BM_KeepAliveMissing(benchmark::State& state) { keepAliveExchange(state, "/missing"); }
BENCHMARK(BM_KeepAliveMissing)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    http::Error error = http::listenAndServe(std::string(":") + argv[2], benchHandler);
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
  }
  char pathTemplate[] = "/tmp/http_bench_XXXXXX";
  int fileFd = ::mkstemp(pathTemplate);
  if (fileFd < 0 || ::write(fileFd, kBody4k.data(), kBody4k.size()) != static_cast<ssize_t>(kBody4k.size())) {
    std::perror("http_bench: temporary file");
    return 1;
  }
  ::close(fileFd);
  gFilePath = pathTemplate;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(pathTemplate);
  return 0;
}
