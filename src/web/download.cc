#include "web/download.h"

#include "base/thread_kept.h"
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

// The texts a thread builds its download answers in, kept for its next one
// (base::ThreadKept); a text grown large for an unusual path is given back.
constexpr std::size_t kKeptTextBytes = 4096;
struct FilePathTag;
struct FieldTag;
using KeptFilePath = base::ThreadKept<std::string, kKeptTextBytes, FilePathTag>;
using KeptField = base::ThreadKept<std::string, kKeptTextBytes, FieldTag>;

// RFC 9530 section 3: Repr-Digest is the digest of the whole selected
// representation, so a 206 carries the same value as a 200. Only a digest
// computed for the very file being sent (same size and time) is given, and the
// Metalink beside it (RFC 6249 section 6: rel=describedby).
void addDigestFields(http::Headers& fields, const struct stat& st, const std::string& downloadURL,
                     std::string& text) {
  auto digests = digest::digestState.snapshot();
  // Looked up as a view: a std::string key would be compared as a SharedText
  // made from it, a copy per comparison.
  auto it = digests->find(std::string_view(downloadURL));
  if (it == digests->end() || !it->second.computed()) return;
  const digest::FileDigest& d = *it->second.computed();
  if (d.size != st.st_size || d.modTime != digest::modTimeNanos(st)) {
    digest::digestState.requestLook();
    return;
  }
  text.assign("sha-256=:");
  digest::appendBase64(text, d.sha256);
  text.push_back(':');
  fields.set("Repr-Digest", text);
  text.assign("</metalink/");
  http::appendEscapedPath(text, std::string_view(downloadURL).substr(kDownloadPrefix.size()));
  text.append(".meta4>; rel=describedby; type=\"application/metalink4+xml\"");
  fields.set("Link", text);
}

}  // namespace

void serveDownload(http::ResponseWriter& w, const http::Request& request) {
  KeptFilePath filePath;
  KeptField field;
  downloadFilePath(request.path, shell::imageRootPath, filePath.get());
  Target target = openTarget(request, filePath.get());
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
  target.contentFields = [&request, &field](http::Headers& fields, const struct stat& st) {
    addDigestFields(fields, st, request.path, field.get());
  };
  serveTarget(w, request, std::move(target));
}

}  // namespace web
