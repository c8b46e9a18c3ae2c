#include "web/document_routes.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <list>
#include <mutex>

#include "catalogue/app_state.h"
#include "digest/digest_state.h"
#include "digest/sha256.h"
#include "http/date.h"
#include "http/text_error.h"
#include "http/url.h"
#include "shell/log.h"
#include "shell/options.h"
#include "web/base_url.h"
#include "web/documents.h"
#include "web/download_path.h"
#include "web/preconditions.h"

namespace web {
namespace {

constexpr std::string_view kMetalinkPrefix = "/metalink/";
constexpr std::string_view kMetalinkSuffix = ".meta4";
constexpr std::string_view kLatestPrefix = "/latest/";
// Rendered documents kept for reuse: a few kinds times a few host names.
constexpr std::size_t kCachedDocuments = 16;

enum class Kind { imagesJson, osList, feed };

struct Rendered {
  std::string body;
  std::string etag;
};

// One rendered document per (kind, snapshots, base URL), for the latest
// snapshots only. The snapshots are held by pointer identity; an entry keeps
// them alive until a document of newer ones replaces it.
class DocumentCache {
 public:
  std::shared_ptr<const Rendered> get(Kind kind, const DocumentInput& in) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->kind == kind && it->images == in.images && it->digests == in.digests && it->baseURL == in.baseURL) {
        entries_.splice(entries_.begin(), entries_, it);
        return it->rendered;
      }
    }
    return nullptr;
  }
  void put(Kind kind, const DocumentInput& in, std::shared_ptr<const Rendered> rendered) {
    std::list<Entry> replaced;  // dropped once the lock is given back: a large document and its snapshots
    std::lock_guard lock(mutex_);
    // Every request takes the snapshots current when it comes, so an entry of
    // earlier ones can only serve a request that took them just before they
    // were replaced. While a large tree is hashed they change once a second;
    // kept, every generation would hold its documents and both its maps.
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->images != in.images || it->digests != in.digests) replaced.splice(replaced.end(), entries_, it);
      it = next;
    }
    entries_.push_front(Entry{kind, in.images, in.digests, in.baseURL, std::move(rendered)});
    if (entries_.size() > kCachedDocuments) replaced.splice(replaced.end(), entries_, std::prev(entries_.end()));
  }

 private:
  struct Entry {
    Kind kind;
    std::shared_ptr<const catalogue::BoardMap> images;
    std::shared_ptr<const digest::DigestMap> digests;
    std::string baseURL;
    std::shared_ptr<const Rendered> rendered;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
};

// When the documents' inputs last changed, for Last-Modified: the first time
// a request saw the current pair of snapshots.
class ChangeClock {
 public:
  std::time_t changedAt(const DocumentInput& in) {
    std::lock_guard lock(mutex_);
    if (in.images.get() != images_ || in.digests.get() != digests_) {
      images_ = in.images.get();
      digests_ = in.digests.get();
      // Never earlier than an answer already given, so a date a client holds
      // can only come before a change, never after it.
      at_ = std::max(at_, std::time(nullptr));
    }
    return at_;
  }

 private:
  std::mutex mutex_;
  const void* images_ = nullptr;  // compared, never dereferenced
  const void* digests_ = nullptr;
  std::time_t at_ = 0;
};

DocumentCache documentCache;
ChangeClock changeClock;
std::mutex renderMutex;

std::string etagOf(std::string_view body) {
  std::string etag(1, '"');
  etag.append(digest::toHex(digest::sha256Of(body)), 0, 32);
  etag.push_back('"');
  return etag;
}

// RFC 9110 section 13.1.2: If-None-Match with a weak comparison, "*" matching
// any current representation.
bool etagMatches(std::string_view header, std::string_view etag) {
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    if (i >= header.size()) break;
    if (header[i] == '*') return true;
    if (header.substr(i, 2) == "W/") i += 2;
    if (i >= header.size() || header[i] != '"') return false;
    const std::size_t close = header.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = header.substr(i, close - i + 1);
    if (tag == etag) return true;
    i = close + 1;
  }
  return false;
}

// GET and HEAD only: these are documents, and the other methods have no meaning here.
bool allowedMethod(http::ResponseWriter& w, const http::Request& request) {
  if (request.method == "GET" || request.method == "HEAD") return true;
  w.header().set("Allow", "GET, HEAD");
  http::writeTextError(w, "405 method not allowed", 405);
  return false;
}

std::optional<DocumentInput> inputFor(http::ResponseWriter& w, const http::Request& request) {
  if (!allowedMethod(w, request)) return std::nullopt;
  auto base = requestBaseURL(request);
  if (!base) {
    http::writeTextError(w, "400 Bad Request: invalid Host header", 400);
    return std::nullopt;
  }
  return DocumentInput{catalogue::appState.snapshot(), digest::digestState.snapshot(), std::move(*base)};
}

void sendDocument(http::ResponseWriter& w, const http::Request& request, const Rendered& doc,
                  std::time_t modified, std::string_view contentType) {
  w.header().set("ETag", doc.etag);
  w.header().set("Last-Modified", http::formatHttpDate(modified));
  w.header().set("Cache-Control", "no-cache");
  // RFC 9110 section 13.2.2: If-None-Match decides when present; only
  // without it does If-Modified-Since count.
  bool notModified = false;
  if (auto inm = request.headers.get("If-None-Match")) {
    notModified = etagMatches(*inm, doc.etag);
  } else if (auto ims = request.headers.get("If-Modified-Since")) {
    auto since = parseHttpDate(*ims);
    notModified = since && *since >= static_cast<std::int64_t>(modified);
  }
  if (notModified) {
    w.writeHeader(304);
    return;
  }
  w.header().set("Content-Type", contentType);
  w.header().set("Content-Length", std::to_string(doc.body.size()));
  w.writeHeader(200);
  if (!request.isHead()) (void)w.write(doc.body);
}

void serveCached(http::ResponseWriter& w, const http::Request& request, Kind kind, std::string_view contentType,
                 std::string (*render)(const DocumentInput&)) {
  auto in = inputFor(w, request);
  if (!in) return;
  const std::time_t modified = changeClock.changedAt(*in);
  std::shared_ptr<const Rendered> doc = documentCache.get(kind, *in);
  if (!doc) {
    // One render per new catalogue: the requests that missed together wait
    // for the first one's result instead of each rendering the same bytes.
    std::lock_guard rendering(renderMutex);
    doc = documentCache.get(kind, *in);
    if (!doc) {
      std::string body = render(*in);
      std::string etag = etagOf(body);
      doc = std::make_shared<const Rendered>(Rendered{std::move(body), std::move(etag)});
      documentCache.put(kind, *in, doc);
    }
  }
  sendDocument(w, request, *doc, modified, contentType);
}

// The published digest of `downloadURL` while the file behind it still has
// the size and time it was computed for, else null; the digester notices a
// change only on its next look.
const digest::FileDigest* currentDigest(const DocumentInput& in, std::string_view downloadURL) {
  auto it = in.digests->find(downloadURL);
  if (it == in.digests->end() || !it->second.computed()) return nullptr;
  const digest::FileDigest& computed = *it->second.computed();
  struct stat st {};
  const std::string path = downloadFilePath(downloadURL, shell::imageRootPath);
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  if (st.st_size == computed.size && digest::modTimeNanos(st) == computed.modTime) return &computed;
  digest::digestState.requestLook();
  return nullptr;
}

}  // namespace

void serveImagesJson(http::ResponseWriter& w, const http::Request& request) {
  serveCached(w, request, Kind::imagesJson, "application/json", imagesJson);
}

void serveOsList(http::ResponseWriter& w, const http::Request& request) {
  serveCached(w, request, Kind::osList, "application/json", osListJson);
}

void serveFeed(http::ResponseWriter& w, const http::Request& request) {
  serveCached(w, request, Kind::feed, "application/atom+xml; charset=utf-8", atomFeed);
}

void serveMetalink(http::ResponseWriter& w, const http::Request& request) {
  auto in = inputFor(w, request);
  if (!in) return;
  std::string_view path = request.path;
  if (!path.starts_with(kMetalinkPrefix) || !path.ends_with(kMetalinkSuffix) ||
      path.size() <= kMetalinkPrefix.size() + kMetalinkSuffix.size()) {
    http::writeTextError(w, "404 page not found", 404);
    return;
  }
  path.remove_prefix(kMetalinkPrefix.size());
  path.remove_suffix(kMetalinkSuffix.size());
  const std::string downloadURL = std::string(kDownloadPrefix) + std::string(path);
  std::optional<std::string> body;
  if (const digest::FileDigest* current = currentDigest(*in, downloadURL)) {
    auto pieces = digest::digestState.pieces(downloadURL, *current);
    if (!pieces) {
      if (pieces.error().kind == digest::PiecesError::Kind::failed) {
        // Logged and answered all the same, as a count that fails is; a
        // failure the store logged already is not logged again.
        if (!pieces.error().error.alreadyLogged) {
          shell::logf("저장된 조각 다이제스트 읽기 실패 (%s): %v", {downloadURL, pieces.error().error.message});
        }
      } else {
        // The store no longer has them (its file replaced, or its row
        // rewritten for another file): the file is hashed again to put them back.
        digest::digestState.requestRehash(downloadURL);
      }
      // Meanwhile they come from the file itself, which still has the digest's size and time.
      if (auto read = digest::digestState.piecesFromFile(downloadURL, downloadFilePath(downloadURL, shell::imageRootPath),
                                                         *current)) {
        pieces = std::move(*read);
      }
    }
    if (pieces) body = metalink(*in, downloadURL, **pieces);
  }
  if (!body) {
    http::writeTextError(w, "404 page not found", 404);
    return;
  }
  const std::string etag = etagOf(*body);
  sendDocument(w, request, Rendered{std::move(*body), etag}, changeClock.changedAt(*in),
               "application/metalink4+xml");
}

void serveLatest(http::ResponseWriter& w, const http::Request& request) {
  auto in = inputFor(w, request);
  if (!in) return;
  std::string_view directory = request.path;
  directory.remove_prefix(std::min(directory.size(), kLatestPrefix.size()));
  while (directory.ends_with('/')) directory.remove_suffix(1);
  // board/codename/variant at least, as the tree lays images out.
  std::optional<std::string> found;
  if (std::count(directory.begin(), directory.end(), '/') >= 2) found = latestImage(*in, directory);
  if (!found) {
    http::writeTextError(w, "404 page not found", 404);
    return;
  }
  // RFC 9110 section 15.4.3: 302, as the target moves with every new image.
  w.header().set("Location", absoluteURL(in->baseURL, *found));
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(302);
}

}  // namespace web
