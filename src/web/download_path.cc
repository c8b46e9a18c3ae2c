#include "web/download_path.h"

#include "http/path.h"

namespace web {

std::string downloadFilePath(std::string_view requestPath, std::string_view imageRoot) {
  std::string_view rest = requestPath;
  if (rest.starts_with(kDownloadPrefix)) rest.remove_prefix(kDownloadPrefix.size());
  return http::joinPath(imageRoot, rest);
}

}  // namespace web
