// The file responder behind the download route.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_kept.h"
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
#include "web/static_file.h"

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

// The only kinds of file that are served. A FIFO would hold the open (or the
// read) until a writer came, a device may act on being opened, a socket cannot
// be opened at all: all of them are answered as missing files.
bool servable(const struct stat& status) { return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode); }

// Opens `name` below `dirFd`, following links, once a lookup of the same path
// has found a servable file there; `status` becomes the descriptor's own. The
// path may have changed since the lookup, so the open cannot block (O_NONBLOCK)
// nor take a terminal (O_NOCTTY), and what was opened is checked again.
std::expected<UniqueFd, int> openServable(int dirFd, const char* name, struct stat& status) {
  UniqueFd file(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::unexpected(errno);
  if (::fstat(file.get(), &status) != 0) return std::unexpected(errno);
  if (!servable(status)) return std::unexpected(ENOENT);
  // A regular file is read as any other; none of the other status flags is set.
  if (S_ISREG(status.st_mode) && ::fcntl(file.get(), F_SETFL, 0) != 0) return std::unexpected(errno);
  return file;
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void setLastModified(http::ResponseWriter& w, ModTime modified) {
  if (!modified) return;
  http::HttpDateBuffer text;
  w.header().set("Last-Modified", http::formatHttpDate(static_cast<std::time_t>(*modified), text));
}

// Decimal numbers and their separators written into a buffer on the stack, for
// the header values of a file answer.
class NumberText {
 public:
  NumberText& text(std::string_view s) {
    const std::size_t n = std::min(s.size(), bytes_.size() - size_);
    std::memcpy(bytes_.data() + size_, s.data(), n);
    size_ += n;
    return *this;
  }
  NumberText& number(std::int64_t value) {
    const auto [end, error] = std::to_chars(bytes_.data() + size_, bytes_.data() + bytes_.size(), value);
    if (error == std::errc()) size_ = static_cast<std::size_t>(end - bytes_.data());
    return *this;
  }
  [[nodiscard]] std::string_view view() const { return {bytes_.data(), size_}; }

 private:
  // Room for "bytes " and three 64-bit numbers with their separators.
  std::array<char, 96> bytes_;
  std::size_t size_ = 0;
};

// The ranges of this thread's file answers, kept for its next one
// (base::ThreadKept); a list grown large for an unusual request is given back.
constexpr std::size_t kKeptRanges = 64;
struct RangesTag;
using KeptRanges = base::ThreadKept<std::vector<ByteRange>, kKeptRanges, RangesTag>;

// RFC 7232 section 4.1: a 304 carries no representation metadata beyond the
// validators; "Last-Modified" stays, the body's type and length do not.
void writeNotModified(http::ResponseWriter& w) {
  w.header().remove("Content-Type");
  w.header().remove("Content-Length");
  w.writeHeader(304);
}

// The type from the name's extension (`typeByName`), else from sniffing the
// first bytes, read at their offset so that the file offset stays at 0. Empty
// for a file that cannot be read at an offset (one opened as a stream, which
// could not be moved back to its start either). Both kinds of type are texts
// that live as long as the process.
std::string_view contentTypeOf(int fd, std::string_view typeByName) {
  if (!typeByName.empty()) return typeByName;
  char buffer[http::kSniffLength];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::pread(fd, buffer + got, sizeof buffer - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE) return {};
    if (n <= 0) break;  // a read error sniffs what has arrived so far
    got += static_cast<std::size_t>(n);
  }
  return http::sniffContentType(std::string_view(buffer, got));
}

// The content type a file name gives by its extension, "" for none.
std::string_view typeOfName(std::string_view name) { return extensionContentType(fileExtension(name)); }

// Sends `length` bytes from `offset`; false when the body stopped short.
// `st` is the descriptor's status, taken when it was opened.
bool sendRange(http::ResponseWriter& w, int fd, const struct stat& st, std::int64_t offset, std::int64_t length) {
  if (length == 0) return true;
  auto sent = w.sendFileWithStatus(fd, st, offset, length);
  return sent && *sent == length;
}

// The response for the content of an open regular file.
void serveContent(http::ResponseWriter& w, const http::Request& request, int fd, std::string_view typeByName,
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

  const std::string_view contentType = contentTypeOf(fd, typeByName);
  if (contentType.empty()) {
    http::writeTextError(w, "seeker can't seek", 500);
    return;
  }
  w.header().set("Content-Type", contentType);

  KeptRanges keptRanges;
  std::vector<ByteRange>& ranges = keptRanges.get();
  if (useRange) {
    auto parsed = parseRange(rangeValue, size, ranges);
    if (!parsed && parsed.error() == RangeError::malformed) {
      http::writeTextError(w, "invalid range", 416);
      return;
    }
    if (!parsed) {
      // RFC 7233 section 4.4: a 416 tells the current length.
      w.header().set("Content-Range", NumberText().text("bytes */").number(size).view());
      http::writeTextError(w, "invalid range: failed to overlap", 416);
      return;
    }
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
    w.header().set("Content-Range",
                   NumberText().text("bytes ").number(r.start).text("-").number(r.last()).text("/").number(size).view());
  } else if (ranges.size() > 1) {
    auto made = newBoundary();
    if (!made) {
      http::writeTextError(w, made.error(), 500);
      return;
    }
    multipart.emplace(ranges, size, std::string(contentType), std::move(*made));
    status = 206;
    contentLength = multipart->contentLength();
    w.header().set("Content-Type", multipart->contentType());
  }

  if (contentFields) contentFields(w.header(), st);
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", NumberText().number(contentLength).view());
  w.writeHeader(status);
  if (request.isHead()) return;

  if (!multipart) {
    const std::int64_t offset = ranges.empty() ? 0 : ranges.front().start;
    (void)sendRange(w, fd, st, offset, contentLength);
    return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!w.write(multipart->partHeader(i))) return;
    if (!sendRange(w, fd, st, ranges[i].start, ranges[i].length)) return;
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
  // A regular index.html stands in for the listing. One that is a directory,
  // a special file or cannot be read does not: it has no content to send.
  const std::string indexName(kIndexPage);
  struct stat indexStat{};
  if (::fstatat(dir.get(), indexName.c_str(), &indexStat, 0) == 0 && S_ISREG(indexStat.st_mode)) {
    if (auto index = openServable(dir.get(), indexName.c_str(), indexStat); index && S_ISREG(indexStat.st_mode)) {
      serveContent(w, request, index->get(), typeOfName(kIndexPage), indexStat);
      return;
    }
  }
  serveListing(w, request, std::move(dir), st);
}

}  // namespace

Target openTarget(const http::Request& request, const std::string& filePath) {
  Target target;
  if (containsDotDot(request.path)) {
    target.kind = Target::Kind::invalidPath;
    return target;
  }
  // A NUL byte would cut the name short at the system call and name another file.
  const bool holdsNul = filePath.find('\0') != std::string::npos;
  struct stat status{};
  const bool found = !holdsNul && ::stat(filePath.c_str(), &status) == 0;
  const int lookupError = holdsNul ? EINVAL : found ? 0 : errno;
  // Answered on the request alone; the lookup only says whether it is counted.
  if (request.path.ends_with("/index.html")) {
    target.kind = Target::Kind::indexRedirect;
    target.exists = found && servable(status);
    return target;
  }
  if (!found) {
    target.error = lookupError;
    return target;
  }
  if (!servable(status)) {
    target.error = ENOENT;
    return target;
  }
  // Size and time come from the descriptor that is served, so a file renamed
  // over the path meanwhile is never mixed in.
  auto file = openServable(AT_FDCWD, filePath.c_str(), target.status);
  if (!file) {
    target.error = file.error();
    // A file that may not be read still names something (403); one that went
    // away or turned into something else since the lookup does not.
    target.exists = target.error == EACCES || target.error == EPERM;
    return target;
  }
  target.kind = Target::Kind::opened;
  if (S_ISREG(target.status.st_mode)) target.typeByName = typeOfName(baseName(filePath));
  target.fd = std::move(*file);
  target.exists = true;
  return target;
}

void serveTarget(http::ResponseWriter& w, const http::Request& request, Target target) {
  switch (target.kind) {
    case Target::Kind::invalidPath:
      http::writeTextError(w, "invalid URL path", 400);
      return;
    case Target::Kind::indexRedirect:
      localRedirect(w, request, "./");
      return;
    case Target::Kind::failed:
      writeFileError(w, target.error);
      return;
    case Target::Kind::opened:
      break;
  }
  if (S_ISDIR(target.status.st_mode)) {
    serveDirectory(w, request, std::move(target.fd), target.status);
    return;
  }
  serveContent(w, request, target.fd.get(), target.typeByName, target.status, target.contentFields);
}

void serveStaticFile(http::ResponseWriter& w, const http::Request& request, const std::string& filePath) {
  serveTarget(w, request, openTarget(request, filePath));
}

}  // namespace web
