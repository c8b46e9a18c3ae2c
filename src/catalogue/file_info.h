// One catalogue entry: one image file of the tree, as the index page shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace catalogue {

struct FileInfo {
  std::string Board;        // board label, from the first path component
  std::string Release;      // "Ubuntu <version> (<Codename>)"
  std::string Variant;      // variant label, from the third path component
  std::string DownloadURL;  // "/download/" + path below the image root, unescaped
  std::string FileName;     // the image file's own name
  std::string Checksum;     // first field of the .md5sum sidecar, or "N/A"
  std::int64_t Count = 0;   // download count as of the scan
  std::int64_t Size = 0;    // the image's size in bytes, as of the scan
  std::chrono::system_clock::time_point ModTime{};  // its last modification, as of the scan
  std::string SHA256;       // the .sha256 sidecar's digest, else the computed one; empty until known
};

// Board label -> that board's images, sorted by Release, then Variant, then
// FileName (descending, natural order), then DownloadURL. Every
// list holds at least one record. A published map is never changed.
using BoardMap = std::unordered_map<std::string, std::vector<FileInfo>>;

}  // namespace catalogue
