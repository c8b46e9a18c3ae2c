// Digester throughput on one file: SHA-256 of the file and of its 4 MiB
// pieces, and the xz stream decompressed and hashed, in one pass on one
// thread. The file is named by DIGEST_FILE (bench/digest.sh makes a 1 GiB
// image and runs the system tools on it beside this).
//
//   DIGEST_FILE=image.img.xz build/bench/bench/digest_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "digest/image_digest.h"

namespace {

void BM_ImageDigest(benchmark::State& state) {
  const char* file = std::getenv("DIGEST_FILE");
  if (file == nullptr) {
    state.SkipWithError("set DIGEST_FILE to an .img.xz file");
    return;
  }
  std::int64_t bytes = 0;
  std::int64_t extracted = 0;
  for (auto _ : state) {
    auto d = digest::computeImageDigest(file);
    if (!d) {
      state.SkipWithError(d.error().message.c_str());
      return;
    }
    bytes += d->size;
    extracted += d->extractSize.value_or(0);
  }
  state.SetBytesProcessed(bytes);
  state.counters["extract_bytes_per_second"] = benchmark::Counter(static_cast<double>(extracted), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImageDigest)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
