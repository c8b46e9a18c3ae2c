#include "catalogue/walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/path.h"

namespace catalogue {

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

namespace {

EntryType typeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

EntryType typeOfListing(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryType::directory;
    case DT_REG:
      return EntryType::regular;
    case DT_LNK:
      return EntryType::symlink;
    case DT_UNKNOWN:
      return EntryType::unknown;
    default:
      return EntryType::other;
  }
}

struct Listed {
  std::string name;
  EntryType type = EntryType::unknown;
  bool examined = false;  // `status` holds the entry's lstat
  int statErrno = 0;      // the examination failed
  struct stat status {};
};

// The entries of a directory ("." and ".." left out), ascending byte-wise,
// with their listed types; those that need it examined without following
// links. The examination goes through the open directory, so the kernel does
// not resolve the whole path once per entry; the directory is closed again
// before its subdirectories are walked, so a deep tree holds no descriptors.
std::expected<std::vector<Listed>, Error> listDirectory(const std::string& path, const WalkOptions& options) {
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
    entries.push_back(Listed{std::string(name), options.listedTypes ? typeOfListing(entry->d_type) : EntryType::unknown});
  }
  if (errno != 0) return std::unexpected(pathError("readdirent", path, errno));
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  const int fd = ::dirfd(dir);
  // The first entry is always examined: where it cannot be (a directory that
  // may be read but not searched), none can, and every entry is.
  bool examineAll = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Listed& entry = entries[i];
    const bool needed = i == 0 || examineAll || entry.type == EntryType::unknown ||
                        (options.examine && options.examine(entry.name, entry.type));
    if (!needed) continue;
    if (::fstatat(fd, entry.name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.statErrno = errno;
      if (i == 0) examineAll = true;
      continue;
    }
    entry.examined = true;
    entry.type = typeOfMode(entry.status.st_mode);  // newer than the listing
  }
  return entries;
}

class Walker {
 public:
  Walker(const EntryVisitor& visit, const WalkOptions& options) : visit_(visit), options_(options) {}

  // Visits `path` and, for a directory, everything below it. `prefix` is what
  // its entries' names are appended to.
  std::expected<void, Error> walk(const std::string& path, const std::string& prefix, EntryType type,
                                  const struct stat* status) {
    if (type != EntryType::directory) return visit_(WalkEntry{path, type, status}, std::nullopt);

    if (options_.beforeListing) {
      if (auto result = options_.beforeListing(path); !result) return result;
    }
    auto entries = listDirectory(path, options_);
    if (!entries) {
      // One call for the directory, with its status and the listing error.
      return visit_(WalkEntry{path, type, status}, entries.error());
    }
    if (auto result = visit_(WalkEntry{path, type, status}, std::nullopt); !result) return result;

    std::string child;
    for (const Listed& entry : *entries) {
      child.assign(prefix).append(entry.name);
      if (entry.statErrno != 0) {
        if (auto result = visit_(WalkEntry{child, entry.type, nullptr}, pathError("lstat", child, entry.statErrno));
            !result)
          return result;
        continue;
      }
      const std::string childPrefix = entry.type == EntryType::directory ? child + "/" : std::string();
      if (auto result = walk(child, childPrefix, entry.type, entry.examined ? &entry.status : nullptr); !result)
        return result;
    }
    return {};
  }

 private:
  const EntryVisitor& visit_;
  const WalkOptions& options_;
};

}  // namespace

std::expected<void, Error> walkEntries(const std::string& root, const EntryVisitor& visit,
                                       const WalkOptions& options) {
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0) {
    return visit(WalkEntry{root, EntryType::unknown, nullptr}, pathError("lstat", root, errno));
  }
  // The root's entries are the cleaned root joined with their names ("." joins as nothing).
  const std::string clean = base::cleanPath(root);
  const std::string prefix = clean == "." ? "" : clean == "/" ? "/" : clean + "/";
  return Walker(visit, options).walk(root, prefix, typeOfMode(status.st_mode), &status);
}

std::expected<void, Error> walkTree(const std::string& root, const WalkVisitor& visit,
                                    const DirectoryHook& beforeListing) {
  const WalkOptions options{[](std::string_view, EntryType) { return true; }, beforeListing};
  return walkEntries(root, [&visit](const WalkEntry& entry, const std::optional<Error>& error) {
    return visit(entry.path, entry.status, error);
  }, options);
}

}  // namespace catalogue
