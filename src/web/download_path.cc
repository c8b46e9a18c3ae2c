#include "web/download_path.h"

#include "base/path.h"

namespace web {

std::string downloadFilePath(std::string_view requestPath, std::string_view imageRoot) {
  std::string_view rest = requestPath;
  if (rest.starts_with(kDownloadPrefix)) rest.remove_prefix(kDownloadPrefix.size());
  return base::joinPath(imageRoot, rest);
}

}  // namespace web
