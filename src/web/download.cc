#include "web/download.h"

#include "shell/log.h"
#include "shell/options.h"
#include "store/store.h"
#include "web/download_path.h"

namespace web {

void serveDownload(http::ResponseWriter& w, const http::Request& request) {
  // Every request that reaches the route counts, whatever its answer; a
  // failed count is logged and the download goes ahead.
  // A failure the store logged already (once for a whole outage) is not logged again.
  if (auto counted = store::incrementDownloadCount(request.path); !counted && !counted.error().alreadyLogged) {
    shell::logf("DB 카운트 업데이트 실패 (%s): %v", {request.path, counted.error().message});
  }
  serveStaticFile(w, request, downloadFilePath(request.path, shell::imageRootPath));
}

}  // namespace web
