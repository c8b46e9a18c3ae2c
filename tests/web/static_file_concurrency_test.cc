// The responder from many threads at once: the process-wide MIME table is
// assembled by the first lookups racing each other, and responses share
// nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/response_recorder.h"
#include "web/download.h"
#include "web/mime_types.h"

namespace web {
namespace {

using testing_support::ResponseRecorder;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(StaticFileConcurrencyTest, FirstLookupsAndResponsesRaceSafely) {
  TempDir dir;
  const std::string content(4096, 'q');
  writeFile(dir / "a.json", content);
  writeFile(dir / "b.unknownext", content);

  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      if (extensionContentType(".json") != "application/json") wrong.fetch_add(1);
      for (int i = 0; i < 50; ++i) {
        http::Request r;
        r.method = "GET";
        r.path = (t % 2 == 0) ? "/download/a.json" : "/download/b.unknownext";
        r.headers.add("Range", i % 3 == 0 ? "bytes=0-9,100-109" : "bytes=-100");
        ResponseRecorder w;
        serveStaticFile(w, r, dir.path() + r.path.substr(9));
        if (w.status() != 206) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace web
