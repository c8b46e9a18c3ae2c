// imgserve: publishes a tree of compressed disk images with an index page,
// resumable downloads and per-path download counts.
#include <thread>

#include "base/memory.h"
#include "catalogue/scan.h"
#include "catalogue/watch_files.h"
#include "digest/digester.h"
#include "http/open_files.h"
#include "http/router.h"
#include "http/server.h"
#include "shell/log.h"
#include "shell/options.h"
#include "store/store.h"
#include "web/routes.h"

int main(int argc, char** argv) {
  base::limitRetainedMemory();
  shell::parseCommandLine(argc, argv);
  // Before the store, the watcher or any client takes a descriptor.
  const http::OpenFileLimit limit = http::raiseOpenFileLimit();

  store::initDB();

  catalogue::refreshImageList();

  // Serving does not wait for it: its own thread takes the stored digests in
  // and joins them to the catalogue, then hashes what is missing at idle
  // priority. Until then the page shows a digest as not yet known.
  digest::startDigester();

  // The watcher runs for the life of the process; nothing joins it.
  std::thread([] { catalogue::watchFiles(); }).detach();

  static http::Router router;
  web::registerRoutes(router);

  shell::logf("서버 시작: http://localhost:%s", {shell::port});
  auto server = http::Server::listen(":" + shell::port, router.asHandler());
  if (!server) shell::fatalf("서버 시작 실패: %v", {server.error().message});
  http::logOpenFileLimit(limit);
  http::Error error = (*server)->serve();
  shell::fatalf("서버 시작 실패: %v", {error.message});
}
