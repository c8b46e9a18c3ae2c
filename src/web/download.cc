#include "web/download.h"

#include "digest/digest_state.h"
#include "digest/sha256.h"
#include "http/url.h"
#include "shell/log.h"
#include "shell/options.h"
#include "store/store.h"
#include "web/download_path.h"
#include "web/static_file.h"

namespace web {
namespace {

// RFC 9530 section 3: Repr-Digest is the digest of the whole selected
// representation, so a 206 carries the same value as a 200. Only a digest
// computed for the very file being sent (same size and time) is given, and the
// Metalink beside it (RFC 6249 section 6: rel=describedby).
void addDigestFields(http::Headers& fields, const struct stat& st, const std::string& downloadURL) {
  auto digests = digest::digestState.snapshot();
  auto it = digests->find(downloadURL);
  if (it == digests->end() || !it->second.computed) return;
  const digest::FileDigest& d = *it->second.computed;
  if (d.size != st.st_size || d.modTime != digest::modTimeNanos(st)) {
    digest::digestState.requestLook();
    return;
  }
  fields.set("Repr-Digest", "sha-256=:" + digest::toBase64(d.sha256) + ":");
  const std::string target = "/metalink/" + http::escapePath(downloadURL.substr(kDownloadPrefix.size())) + ".meta4";
  fields.set("Link", "<" + target + ">; rel=describedby; type=\"application/metalink4+xml\"");
}

}  // namespace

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
  target.contentFields = [&request](http::Headers& fields, const struct stat& st) {
    addDigestFields(fields, st, request.path);
  };
  serveTarget(w, request, std::move(target));
}

}  // namespace web
