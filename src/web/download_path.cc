/*
 * Turns a request path into a file path by dropping the download prefix, if present, and joining
 * the rest to the image root; one overload wraps the other.
 */
#include "web/download_path.h"

#include "base/path.h"

namespace web {

void downloadFilePath(std::string_view requestPath, std::string_view imageRoot, std::string& out) {
  std::string_view rest = requestPath;
  if (rest.starts_with(kDownloadPrefix)) rest.remove_prefix(kDownloadPrefix.size());
  base::joinPath(imageRoot, rest, out);
}

std::string downloadFilePath(std::string_view requestPath, std::string_view imageRoot) {
  std::string out;
  downloadFilePath(requestPath, imageRoot, out);
  return out;
}

}  // namespace web
