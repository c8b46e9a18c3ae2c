#include "catalogue/walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/path.h"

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

struct Listed {
  std::string name;
  int statErrno = 0;  // 0 when `status` holds the entry's lstat
  struct stat status {};
};

// The entries of a directory ("." and ".." left out), ascending byte-wise, each
// examined without following links. The examination goes through the open
// directory, so the kernel does not resolve the whole path once per entry; the
// directory is closed again before its subdirectories are walked, so a deep
// tree holds no descriptors.
std::expected<std::vector<Listed>, Error> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(pathError("open", path, errno));
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  std::vector<Listed> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Listed{std::string(name)});
  }
  if (errno != 0) return std::unexpected(pathError("readdirent", path, errno));
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  const int fd = ::dirfd(dir);
  for (Listed& entry : entries) {
    if (::fstatat(fd, entry.name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) entry.statErrno = errno;
  }
  return entries;
}

// Visits `path` (already examined as `status`) and, for a directory, everything below it.
std::expected<void, Error> walkEntry(const std::string& path, const struct stat& status,
                                     const WalkVisitor& visit, const DirectoryHook& beforeListing) {
  if (!S_ISDIR(status.st_mode)) return visit(path, &status, std::nullopt);

  if (beforeListing) {
    if (auto result = beforeListing(path); !result) return result;
  }
  auto entries = listDirectory(path);
  if (!entries) {
    // One call for the directory, with its status and the listing error.
    return visit(path, &status, entries.error());
  }
  if (auto result = visit(path, &status, std::nullopt); !result) return result;

  for (const Listed& entry : *entries) {
    const std::string child = base::joinPath(path, entry.name);
    if (entry.statErrno != 0) {
      if (auto result = visit(child, nullptr, pathError("lstat", child, entry.statErrno)); !result) return result;
      continue;
    }
    if (auto result = walkEntry(child, entry.status, visit, beforeListing); !result) return result;
  }
  return {};
}

}  // namespace

std::expected<void, Error> walkTree(const std::string& root, const WalkVisitor& visit,
                                    const DirectoryHook& beforeListing) {
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0) return visit(root, nullptr, pathError("lstat", root, errno));
  return walkEntry(root, status, visit, beforeListing);
}

}  // namespace catalogue
