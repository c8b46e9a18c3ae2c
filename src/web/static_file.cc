// The file responder behind the download route.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "http/date.h"
#include "http/sniff.h"
#include "http/text_error.h"
#include "http/url.h"
#include "shell/log.h"
#include "web/byte_range.h"
#include "web/download.h"
#include "web/file_handle.h"
#include "web/listing.h"
#include "web/mime_types.h"
#include "web/multipart.h"
#include "web/preconditions.h"

namespace web {
namespace {

constexpr std::string_view kIndexPage = "index.html";

// ".." as a whole element, with "/" and "\" both taken as separators, so that
// no client can climb out of the image root whichever separator it uses.
bool containsDotDot(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

// A redirect relative to the request; the query goes along.
void localRedirect(http::ResponseWriter& w, const http::Request& request, std::string target) {
  if (!request.rawQuery.empty()) target += "?" + request.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(301);
}

// The directory redirect's target: the last element of the request path with
// "/". The element comes decoded, so it is escaped again: a name holding "?",
// "#", "%" or a line break must come back as the same name, not as a query,
// a fragment or a second header line.
std::string directoryRedirectTarget(std::string_view requestPath) {
  std::string_view last = requestPath.substr(requestPath.rfind('/') + 1);
  std::string target = http::escapePath(last.empty() ? "." : last) + "/";
  const std::size_t colon = target.find(':');
  if (colon != std::string::npos && colon < target.find('/')) target.insert(0, "./");
  return target;
}

// The answer for a failed open or fstat.
void writeFileError(http::ResponseWriter& w, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      http::writeTextError(w, "404 page not found", 404);
      return;
    case EACCES:
    case EPERM:
      http::writeTextError(w, "403 Forbidden", 403);
      return;
    default:
      http::writeTextError(w, "500 Internal Server Error", 500);
  }
}

// Opens `path` for reading, following links; the errno on failure.
std::expected<UniqueFd, int> openForReading(const std::string& path) {
  // A NUL byte would cut the name short at the system call and open another file.
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void setLastModified(http::ResponseWriter& w, ModTime modified) {
  if (modified) w.header().set("Last-Modified", http::formatHttpDate(static_cast<std::time_t>(*modified)));
}

// RFC 7232 section 4.1: a 304 carries no representation metadata beyond the
// validators; "Last-Modified" stays, the body's type and length do not.
void writeNotModified(http::ResponseWriter& w) {
  w.header().remove("Content-Type");
  w.header().remove("Content-Length");
  w.writeHeader(304);
}

// The type from the name's extension, else from sniffing the first bytes; the
// file offset is back at 0 afterwards. Empty when moving back failed.
std::string contentTypeOf(int fd, std::string_view name) {
  if (std::string_view byName = extensionContentType(fileExtension(name)); !byName.empty()) {
    return std::string(byName);
  }
  char buffer[http::kSniffLength];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error sniffs what has arrived so far
    got += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return {};
  return std::string(http::sniffContentType(std::string_view(buffer, got)));
}

// Sends `length` bytes from `offset`; false when the body stopped short.
bool sendRange(http::ResponseWriter& w, int fd, std::int64_t offset, std::int64_t length) {
  if (length == 0) return true;
  auto sent = w.sendFile(fd, offset, length);
  return sent && *sent == length;
}

// The response for the content of an open regular file.
void serveContent(http::ResponseWriter& w, const http::Request& request, int fd, std::string_view name,
                  const struct stat& st, const ContentFields& contentFields = {}) {
  const std::int64_t size = st.st_size;
  const ModTime modified = modTimeOf(st.st_mtim);
  setLastModified(w, modified);

  switch (evaluatePreconditions(request, modified)) {
    case Precondition::notModified: writeNotModified(w); return;
    case Precondition::failed: w.writeHeader(412); return;
    case Precondition::proceed: break;
  }

  std::string_view rangeValue = request.headers.value("Range");
  const bool useRange = !rangeValue.empty() && rangeHonoured(request, modified);

  const std::string contentType = contentTypeOf(fd, name);
  if (contentType.empty()) {
    http::writeTextError(w, "seeker can't seek", 500);
    return;
  }
  w.header().set("Content-Type", contentType);

  std::vector<ByteRange> ranges;
  if (useRange) {
    auto parsed = parseRange(rangeValue, size);
    if (!parsed && parsed.error() == RangeError::malformed) {
      http::writeTextError(w, "invalid range", 416);
      return;
    }
    if (!parsed) {
      // RFC 7233 section 4.4: a 416 tells the current length.
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      http::writeTextError(w, "invalid range: failed to overlap", 416);
      return;
    }
    ranges = std::move(*parsed);
    // Asking for more bytes than the file holds (overlapping ranges) gets the
    // file once instead of a response larger than it.
    if (totalLength(ranges) > size) ranges.clear();
  }

  int status = 200;
  std::int64_t contentLength = size;
  std::optional<MultipartRanges> multipart;
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    if (::lseek(fd, r.start, SEEK_SET) < 0) {
      http::writeTextError(w, std::strerror(errno), 416);
      return;
    }
    status = 206;
    contentLength = r.length;
    w.header().set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.last()) +
                                        "/" + std::to_string(size));
  } else if (ranges.size() > 1) {
    auto made = newBoundary();
    if (!made) {
      http::writeTextError(w, made.error(), 500);
      return;
    }
    multipart.emplace(ranges, size, contentType, std::move(*made));
    status = 206;
    contentLength = multipart->contentLength();
    w.header().set("Content-Type", multipart->contentType());
  }

  if (contentFields) contentFields(w.header(), st);
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(contentLength));
  w.writeHeader(status);
  if (request.isHead()) return;

  if (!multipart) {
    const std::int64_t offset = ranges.empty() ? 0 : ranges.front().start;
    (void)sendRange(w, fd, offset, contentLength);
    return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!w.write(multipart->partHeader(i))) return;
    if (!sendRange(w, fd, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.write(multipart->closing());
}

// The listing of an open directory; `dir` is consumed.
void serveListing(http::ResponseWriter& w, const http::Request& request, UniqueFd dir,
                  const struct stat& st) {
  const ModTime modified = modTimeOf(st.st_mtim);
  // Only If-Modified-Since applies to a listing; its 304 goes out before
  // "Last-Modified" is set.
  if (listingNotModified(request, modified)) {
    w.writeHeader(304);
    return;
  }
  setLastModified(w, modified);

  UniqueDir stream(::fdopendir(dir.get()));
  std::expected<std::vector<ListingEntry>, std::string> entries;
  if (stream.get() == nullptr) {
    entries = std::unexpected(std::string(std::strerror(errno)));
  } else {
    (void)dir.release();  // the stream owns the descriptor now
    entries = readListingEntries(stream.get());
  }
  if (!entries) {
    http::writeTextError(w, "Error reading directory", 500);
    shell::logf("http: error reading directory: %v", {entries.error()});
    return;
  }

  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  if (!w.write(kListingStart)) return;
  for (const ListingEntry& entry : *entries) {
    if (!w.write(listingLine(entry))) return;
  }
  (void)w.write(kListingEnd);
}

void serveDirectory(http::ResponseWriter& w, const http::Request& request, UniqueFd dir,
                    const struct stat& st) {
  if (!request.path.ends_with('/')) {
    localRedirect(w, request, directoryRedirectTarget(request.path));
    return;
  }
  // A regular index.html stands in for the listing. One that is itself a
  // directory (or cannot be read) does not: it has no content to send.
  const int index = ::openat(dir.get(), std::string(kIndexPage).c_str(), O_RDONLY | O_CLOEXEC);
  if (index >= 0) {
    UniqueFd indexFd(index);
    struct stat indexStat{};
    if (::fstat(indexFd.get(), &indexStat) == 0 && S_ISREG(indexStat.st_mode)) {
      serveContent(w, request, indexFd.get(), kIndexPage, indexStat);
      return;
    }
  }
  serveListing(w, request, std::move(dir), st);
}

}  // namespace

void serveStaticFile(http::ResponseWriter& w, const http::Request& request, const std::string& filePath,
                     const ContentFields& contentFields) {
  if (containsDotDot(request.path)) {
    http::writeTextError(w, "invalid URL path", 400);
    return;
  }
  // Decided on the request alone, before the file system is asked.
  if (request.path.ends_with("/index.html")) {
    localRedirect(w, request, "./");
    return;
  }

  auto file = openForReading(filePath);
  if (!file) {
    writeFileError(w, file.error());
    return;
  }
  // Size and time come from the descriptor that is served, so a file renamed
  // over the path meanwhile is never mixed in.
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) {
    writeFileError(w, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    serveDirectory(w, request, std::move(*file), st);
    return;
  }
  serveContent(w, request, file->get(), baseName(filePath), st, contentFields);
}

}  // namespace web
