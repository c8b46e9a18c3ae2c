// The pure parts of the download route: Range parsing, precondition dates,
// listing lines and multipart part headers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "web/byte_range.h"
#include "web/listing.h"
#include "web/multipart.h"
#include "web/preconditions.h"

namespace {

void BM_ParseRangeSingle(benchmark::State& state) {
  // The open-ended range leaves 4294967296 - 1048576 = 4293918720 bytes to the end. DoNotOptimize
  // keeps the otherwise unused result, and so the call, from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(web::parseRange("bytes=1048576-", 1LL << 32));
}
BENCHMARK(BM_ParseRangeSingle);

// A value with many pieces, as a hostile client may send (up to the header limit).
void BM_ParseRangeMany(benchmark::State& state) {
  std::string value = "bytes=";
  // Pieces run "0-4,", "10-14,", "20-24,": five bytes each with five-byte gaps, so none overlap or
  // touch, and the value ends in a comma. The largest argument ends at 655354, far below the size
  // passed to the parser.
  for (int i = 0; i < state.range(0); ++i) value += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 4) + ",";
  for (auto _ : state) benchmark::DoNotOptimize(web::parseRange(value, 1LL << 40));
  // Items are pieces, not calls, so rates compare across the arguments.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseRangeMany)->Arg(16)->Arg(1024)->Arg(65536);

void BM_ParseHttpDate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(web::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", 2025));
}
BENCHMARK(BM_ParseHttpDate);

void BM_ListingLines(benchmark::State& state) {
  std::vector<web::ListingEntry> entries;
  for (int i = 0; i < state.range(0); ++i) {
    // The names hold spaces and an ampersand; the flag is true for entries 0, 5, 10 and so on.
    entries.push_back({"qubrixa7-bookworm-" + std::to_string(i) + " server & desktop.img.xz", i % 5 == 0});
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    // Summing the sizes uses every line's result, with one DoNotOptimize per pass.
    for (const auto& e : entries) bytes += web::listingLine(e).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListingLines)->Arg(100)->Arg(10000);

void BM_MultipartLength(benchmark::State& state) {
  std::vector<web::ByteRange> ranges;
  for (int i = 0; i < state.range(0); ++i) ranges.push_back({i * 100LL, 10});
  web::MultipartRanges body(ranges, 1LL << 32, "application/octet-stream", std::string(60, 'a'));
  // The body is built before the loop, so only the length call is timed.
  for (auto _ : state) benchmark::DoNotOptimize(body.contentLength());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MultipartLength)->Arg(2)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
