// Index pages from many threads while scans publish new snapshots and the
// operator rewrites the template: every answer is one whole page of one
// snapshot and one version of the file, never a mix, and the kept page is
// replaced safely under readers.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/app_state.h"
#include "shell/options.h"
#include "support/process.h"
#include "support/response_recorder.h"
#include "web/index_page.h"

namespace web {
namespace {

using testing_support::ResponseRecorder;
using testing_support::TempDir;
using testing_support::writeFile;

// A map whose every count is `generation`.
std::shared_ptr<const catalogue::BoardMap> generationMap(int generation) {
  auto map = std::make_shared<catalogue::BoardMap>();
  for (int b = 0; b < 20; ++b) {
    std::string board = "b" + std::to_string(b);
    const auto group = std::make_shared<const catalogue::ImageGroup>(catalogue::ImageGroup{board, "r", "v"});
    for (int i = 0; i < 5; ++i) {
      catalogue::FileInfo info(group, "/download/x/x.img.xz");
      info.setChecksum("abc");
      info.Count = generation;
      (*map)[board].push_back(std::move(info));
    }
  }
  return map;
}

// "<version>:" and then every count followed by ",", all the same.
bool wholeAndConsistent(const std::string& body) {
  std::size_t colon = body.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string rest = body.substr(colon + 1);
  std::size_t comma = rest.find(',');
  if (comma == std::string::npos) return false;
  const std::string first = rest.substr(0, comma + 1);
  if (rest.size() != first.size() * 100) return false;
  for (std::size_t at = 0; at < rest.size(); at += first.size()) {
    if (rest.compare(at, first.size(), first) != 0) return false;
  }
  return true;
}

TEST(IndexPageConcurrencyTest, PagesStayWholeWhileSnapshotsAndTemplateChange) {
  TempDir dir;
  shell::templatesPath = dir.path();
  const std::string file = dir / "index.html";
  auto templateText = [](int version) {
    return "v" + std::to_string(version) +
           ":{{range $b := .Boards}}{{range index $.Images $b}}{{.Count}},{{end}}{{end}}";
  };
  writeFile(file, templateText(0));
  catalogue::appState.publish(generationMap(0));

  constexpr int kReaders = 8;
  constexpr int kChanges = 200;
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        ResponseRecorder w;
        http::Request request;
        request.method = "GET";
        request.path = "/";
        serveIndex(w, request);
        if (w.status() != 200 || !wholeAndConsistent(w.body())) broken.fetch_add(1);
        answered.fetch_add(1);
      }
    });
  }
  for (int change = 1; change <= kChanges; ++change) {
    if (change % 2 == 0) {
      catalogue::appState.publish(generationMap(change));
    } else {
      // Replaced by a rename, so a reader sees the old file or the new one.
      writeFile(file + ".new", templateText(change));
      ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(answered.load(), kReaders);

  ResponseRecorder last;
  http::Request request;
  request.method = "GET";
  serveIndex(last, request);
  EXPECT_EQ(last.body().substr(0, 5), "v199:");
  EXPECT_EQ(last.body().substr(5, 4), "200,");
}

}  // namespace
}  // namespace web
