#include "catalogue/walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "http/path.h"

namespace catalogue {
namespace {

// "<op> <path>: <description>", with the system's description in lower case
// ("lstat x: no such file or directory").
Error pathError(std::string_view op, const std::string& path, int errnum) {
  const char* description = ::strerrordesc_np(errnum);
  std::string text = description ? description : "errno " + std::to_string(errnum);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string message;
  message.reserve(op.size() + path.size() + text.size() + 3);
  message.append(op).append(" ").append(path).append(": ").append(text);
  return Error{std::move(message), errnum};
}

// The names of a directory's entries ("." and ".." left out), ascending byte-wise.
std::expected<std::vector<std::string>, Error> readDirNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(pathError("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int readErrno = errno;
  ::closedir(dir);
  if (readErrno != 0) return std::unexpected(pathError("readdirent", path, readErrno));
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(names.begin(), names.end());
  return names;
}

// Visits `path` (already examined as `status`) and, for a directory, everything below it.
std::expected<void, Error> walkEntry(const std::string& path, const struct stat& status,
                                     const WalkVisitor& visit) {
  if (!S_ISDIR(status.st_mode)) return visit(path, &status, std::nullopt);

  auto names = readDirNames(path);
  if (!names) {
    // One call for the directory, with its status and the listing error.
    auto result = visit(path, &status, names.error());
    return result;
  }
  if (auto result = visit(path, &status, std::nullopt); !result) return result;

  for (const std::string& name : *names) {
    const std::string child = http::joinPath(path, name);
    struct stat childStatus {};
    if (::lstat(child.c_str(), &childStatus) != 0) {
      if (auto result = visit(child, nullptr, pathError("lstat", child, errno)); !result) return result;
      continue;
    }
    if (auto result = walkEntry(child, childStatus, visit); !result) return result;
  }
  return {};
}

}  // namespace

std::expected<void, Error> walkTree(const std::string& root, const WalkVisitor& visit) {
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0) return visit(root, nullptr, pathError("lstat", root, errno));
  return walkEntry(root, status, visit);
}

}  // namespace catalogue
