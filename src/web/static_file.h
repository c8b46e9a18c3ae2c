// The file responder in its two steps: finding what a request names in the
// file system, and answering from it. The download route counts in between,
// so that only paths that name something are counted, and what it counted is
// what it serves.
//
//   web::Target target = web::openTarget(request, filePath);
//   if (target.namesSomething()) count(request.path);
//   web::serveTarget(w, request, std::move(target));
//
// Only regular files and directories are ever served. Anything else at the
// path (a FIFO, a socket, a device) is answered as a missing file, and is never
// opened in a way that could block or act on it: its type is looked up before
// the open, the open cannot block, and the descriptor's own type is checked
// again after it.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "web/file_handle.h"

namespace web {

// Adds header fields to a 200 or 206 answer with the content of a regular
// file, given the status of the descriptor that is sent.
using ContentFields = std::function<void(http::Headers& fields, const struct stat& st)>;

// What openTarget() found for a request.
struct Target {
  enum class Kind {
    // A ".." element in the request path: 400, the file system is not asked.
    invalidPath,
    // The request path ends in "/index.html": 301 to "./", whatever is there.
    indexRedirect,
    // The path could not be opened or queried; `error` holds the errno.
    failed,
    // `fd` is the open regular file or directory, `status` its status.
    opened,
  };

  Kind kind = Kind::failed;
  // The content type the path's base name gives a regular file, "" when its
  // extension names none (then its first bytes decide); a text that lives as
  // long as the process.
  std::string_view typeByName;
  UniqueFd fd;
  struct stat status {};
  int error = 0;
  // The path names a regular file or a directory, also one that may not be
  // read (403). Decided from the status of the path, links followed.
  bool exists = false;
  // Called for the file itself when its content is sent (not for a
  // directory's index.html); set by the caller between the two steps.
  ContentFields contentFields;

  [[nodiscard]] bool namesSomething() const { return exists; }
};

// Looks `filePath` up for `request` and opens it when the answer needs its
// content. Never blocks on a special file.
[[nodiscard]] Target openTarget(const http::Request& request, const std::string& filePath);

// Writes the whole response for `target`; the descriptor is closed when the
// response is complete.
void serveTarget(http::ResponseWriter& w, const http::Request& request, Target target);

}  // namespace web
