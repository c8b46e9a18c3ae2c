#include "web/download.h"

#include "digest/digest_state.h"
#include "digest/sha256.h"
#include "http/url.h"
#include "shell/log.h"
#include "shell/options.h"
#include "store/store.h"
#include "web/download_path.h"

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
  // Every request that reaches the route counts, whatever its answer; a
  // failed count is logged and the download goes ahead.
  if (auto counted = store::incrementDownloadCount(request.path); !counted) {
    shell::logf("DB 카운트 업데이트 실패 (%s): %v", {request.path, counted.error().message});
  }
  serveStaticFile(w, request, downloadFilePath(request.path, shell::imageRootPath),
                  [&request](http::Headers& fields, const struct stat& st) {
                    if (request.path.starts_with(kDownloadPrefix)) addDigestFields(fields, st, request.path);
                  });
}

}  // namespace web
