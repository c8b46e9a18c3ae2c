// Where a download request path lands in the file system.
#pragma once

#include <string>
#include <string_view>

namespace web {

inline constexpr std::string_view kDownloadPrefix = "/download/";

// `imageRoot` joined with the request path without its "/download/" prefix,
// cleaned lexically: "/download/" gives the root itself, "/download/a/" gives
// root/a. A path without the prefix is joined whole.
[[nodiscard]] std::string downloadFilePath(std::string_view requestPath, std::string_view imageRoot);
// The same into `out`, replacing what it held but keeping its storage.
void downloadFilePath(std::string_view requestPath, std::string_view imageRoot, std::string& out);

}  // namespace web
