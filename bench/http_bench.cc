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
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "http/router.h"
#include "http/server.h"
#include "http/sniff.h"

namespace {

const std::string kBody4k(4096, 'x');

void benchHandler(http::ResponseWriter& w, const http::Request& r) {
  if (r.path == "/4k") {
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

// One request and its response on a kept-alive loopback connection.
void BM_KeepAliveExchange(benchmark::State& state) {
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
  const std::string request = "GET /4k HTTP/1.1\r\nHost: b\r\n\r\n";
  char buffer[16384];
  for (auto _ : state) {
    ::send(fd, request.data(), request.size(), 0);
    std::size_t got = 0;
    // The response is the header plus 4096 bytes; read until the body is whole.
    std::string response;
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      response.append(buffer, static_cast<std::size_t>(n));
      std::size_t head = response.find("\r\n\r\n");
      if (head != std::string::npos && response.size() >= head + 4 + kBody4k.size()) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  (*server)->shutdown();
  serving.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveExchange)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    http::Error error = http::listenAndServe(std::string(":") + argv[2], benchHandler);
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
