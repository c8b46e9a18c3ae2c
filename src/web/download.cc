#include "web/download.h"

#include "shell/log.h"
#include "shell/options.h"
#include "store/store.h"
#include "web/download_path.h"
#include "web/static_file.h"

namespace web {

void serveDownload(http::ResponseWriter& w, const http::Request& request) {
  Target target = openTarget(request, downloadFilePath(request.path, shell::imageRootPath));
  // Only a path that names a file or directory is counted, so junk paths cannot
  // grow the table. The count is stored before the response begins, and what
  // it counted is already open: the answer is about the same file even when
  // the path goes away meanwhile. A failed count is logged and the download
  // goes ahead; a failure the store logged already (once for a whole outage of
  // its server) is not logged again.
  if (target.namesSomething()) {
    if (auto counted = store::incrementDownloadCount(request.path); !counted && !counted.error().alreadyLogged) {
      shell::logf("DB 카운트 업데이트 실패 (%s): %v", {request.path, counted.error().message});
    }
  }
  serveTarget(w, request, std::move(target));
}

}  // namespace web
