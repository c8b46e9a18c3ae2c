#include "catalogue/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "support/process.h"

namespace catalogue {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

struct Call {
  std::string path;
  char kind;  // 'd' directory, 'l' link, 'f' anything else, '-' no status
  std::string error;
  int sysErrno;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << "{" << call.path << " " << call.kind << " '" << call.error << "' " << call.sysErrno << "}";
}

// Walks `root`, recording every call; `stopAt` makes the visitor fail on that path.
std::pair<std::vector<Call>, std::expected<void, Error>> record(const std::string& root,
                                                                const std::string& stopAt = "") {
  std::vector<Call> calls;
  auto result = walkTree(root, [&](const std::string& path, const struct stat* status,
                                   const std::optional<Error>& error) -> std::expected<void, Error> {
    char kind = '-';
    if (status) kind = S_ISDIR(status->st_mode) ? 'd' : S_ISLNK(status->st_mode) ? 'l' : 'f';
    calls.push_back({path, kind, error ? error->message : "", error ? error->sysErrno : 0});
    if (path == stopAt) return std::unexpected(Error{"stop", 0});
    return {};
  });
  return {calls, result};
}

TEST(WalkTree, VisitsDepthFirstInByteOrderWithCleanPaths) {
  TempDir tmp;
  const std::string r = tmp / "root";
  for (const char* name : {"b/x", "a b", "B", "a/z", "a/y/deep", "a.b", ".hidden", "\xff", "\xc3\xa9", "_"}) {
    writeFile(r + "/" + name, "");
  }
  ASSERT_EQ(::symlink(".", (r + "/a/loop").c_str()), 0);

  // The root is given back as configured, trailing "/" included; below it the paths are clean.
  auto [calls, result] = record(r + "/./");
  ASSERT_TRUE(result);
  const std::vector<Call> expected = {
      {r + "/./", 'd', "", 0},   {r + "/.hidden", 'f', "", 0}, {r + "/B", 'f', "", 0},
      {r + "/_", 'f', "", 0},    {r + "/a", 'd', "", 0},       {r + "/a/loop", 'l', "", 0},
      {r + "/a/y", 'd', "", 0},  {r + "/a/y/deep", 'f', "", 0}, {r + "/a/z", 'f', "", 0},
      {r + "/a b", 'f', "", 0},  {r + "/a.b", 'f', "", 0},     {r + "/b", 'd', "", 0},
      {r + "/b/x", 'f', "", 0},  {r + "/\xc3\xa9", 'f', "", 0}, {r + "/\xff", 'f', "", 0},
  };
  EXPECT_EQ(calls, expected);
}

TEST(WalkTree, RootThatIsALinkIsNotFollowedUnlessItEndsInSlash) {
  TempDir tmp;
  writeFile(tmp / "real/f", "");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);

  EXPECT_EQ(record(tmp / "link").first, (std::vector<Call>{{tmp / "link", 'l', "", 0}}));
  EXPECT_EQ(record(tmp / "link/").first,
            (std::vector<Call>{{tmp / "link/", 'd', "", 0}, {tmp / "link/f", 'f', "", 0}}));
}

TEST(WalkTree, RootThatCannotBeExaminedGivesOnePathError) {
  TempDir tmp;
  writeFile(tmp / "file", "");
  struct Case {
    std::string root;
    std::string message;
    int sysErrno;
  } cases[] = {
      {tmp / "missing", "lstat " + tmp / "missing" + ": no such file or directory", ENOENT},
      {"", "lstat : no such file or directory", ENOENT},
      {tmp / "file/x", "lstat " + tmp / "file/x" + ": not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto [calls, result] = record(c.root, c.root);
    EXPECT_EQ(calls, (std::vector<Call>{{c.root, '-', c.message, c.sysErrno}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "stop");
  }
  // A visitor that absorbs the error ends the walk without one.
  EXPECT_TRUE(record(tmp / "missing").second);
}

TEST(WalkTree, FirstVisitorErrorEndsTheWalk) {
  TempDir tmp;
  for (const char* name : {"a/1", "a/2", "b/3"}) writeFile(tmp / name, "");
  auto [calls, result] = record(tmp.path(), tmp / "a/1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "stop");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back().path, tmp / "a/1");

  // Failing on a directory keeps the walk out of it and ends it.
  auto [dirCalls, dirResult] = record(tmp.path(), tmp / "a");
  EXPECT_FALSE(dirResult);
  EXPECT_EQ(dirCalls.back().path, tmp / "a");
}

TEST(WalkTree, UnlistableDirectoryComesWithItsStatusAndTheOpenError) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  for (const char* name : {"a/1", "locked/secret", "z/2"}) writeFile(tmp / name, "");
  ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0), 0);

  // The child reports through its exit status: 0 when the calls were as expected.
  const int status = catalogue_test::runUnprivileged([&] {
    auto [calls, result] = record(tmp.path());
    const std::vector<Call> expected = {
        {tmp.path(), 'd', "", 0},
        {tmp / "a", 'd', "", 0},
        {tmp / "a/1", 'f', "", 0},
        {tmp / "locked", 'd', "open " + tmp / "locked" + ": permission denied", EACCES},
        {tmp / "z", 'd', "", 0},
        {tmp / "z/2", 'f', "", 0},
    };
    return calls == expected && result ? 0 : 1;
  });
  if (status == catalogue_test::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop root privileges";
  EXPECT_EQ(status, 0);
}

TEST(WalkTree, TenThousandEntriesInOneDirectoryComeInOrder) {
  TempDir tmp;
  constexpr int kEntries = 10'000;
  for (int i = kEntries - 1; i >= 0; --i) writeFile(tmp / ("f" + std::to_string(i)), "");
  auto [calls, result] = record(tmp.path());
  ASSERT_TRUE(result);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kEntries + 1));
  for (std::size_t i = 2; i < calls.size(); ++i) ASSERT_LT(calls[i - 1].path, calls[i].path);
}

// walkEntries: what each call says of its entry. 'd' directory, 'f' regular,
// 'l' link, 'o' anything else, '?' unknown; upper case when it came with a status.
struct Typed {
  std::string path;
  char type;
  std::string error;
  bool operator==(const Typed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Typed& call) {
  return out << "{" << call.path << " " << call.type << " '" << call.error << "'}";
}

std::vector<Typed> recordTyped(const std::string& root, const WalkOptions& options) {
  std::vector<Typed> calls;
  auto result = walkEntries(root, [&](const WalkEntry& entry, const std::optional<Error>& error)
                                      -> std::expected<void, Error> {
    char type = "dflo?"[static_cast<int>(entry.type)];
    if (entry.status) {
      type = static_cast<char>(type - 'a' + 'A');
      // A status given is the entry's own, and agrees with the type given.
      const char fromStatus = S_ISDIR(entry.status->st_mode)   ? 'D'
                              : S_ISREG(entry.status->st_mode) ? 'F'
                              : S_ISLNK(entry.status->st_mode) ? 'L'
                                                               : 'O';
      if (fromStatus != type) type = '!';
    }
    calls.push_back({entry.path, type, error ? error->message : ""});
    return {};  // absorbs errors: shows what every later entry gets
  }, options);
  if (!result) calls.push_back({"walk failed", '!', result.error().message});
  return calls;
}

bool isImage(std::string_view name, EntryType) { return name.ends_with(".img.xz"); }

// Directories, files, links to a directory and to nothing, a FIFO: each typed
// from the listing; a status only where asked for (the images), for the root
// and for the first entry of each directory. A file system that tells no types
// gives the same walk with every entry examined.
TEST(WalkEntries, TypesFromTheListingAndAStatusOnlyWhereNeeded) {
  TempDir tmp;
  const std::string r = tmp / "root";
  for (const char* name : {"a/1.img.xz", "a/2.img.xz.md5sum", "a/sub/x", "b/y", "c.img.xz"}) writeFile(r + "/" + name, "");
  ASSERT_EQ(::symlink("../b", (r + "/a/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (r + "/a/dangling.img.xz").c_str()), 0);
  ASSERT_EQ(::mkfifo((r + "/a/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((r + "/a/dir.img.xz").c_str(), 0755), 0);

  const std::vector<Typed> expected = {
      {r, 'D', ""},
      {r + "/a", 'D', ""},  // the first entry
      {r + "/a/1.img.xz", 'F', ""},
      {r + "/a/2.img.xz.md5sum", 'f', ""},
      {r + "/a/dangling.img.xz", 'L', ""},
      {r + "/a/dir.img.xz", 'd', ""},  // a directory: not asked for, whatever its name
      {r + "/a/dirlink", 'l', ""},     // not descended
      {r + "/a/fifo", 'o', ""},
      {r + "/a/sub", 'd', ""},
      {r + "/a/sub/x", 'F', ""},
      {r + "/b", 'd', ""},
      {r + "/b/y", 'F', ""},
      {r + "/c.img.xz", 'F', ""},
  };
  // The caller is asked by name and type; it wants no directory's status.
  auto imagesOnly = [](std::string_view name, EntryType type) {
    return type != EntryType::directory && isImage(name, type);
  };
  EXPECT_EQ(recordTyped(r, WalkOptions{imagesOnly}), expected);

  std::vector<Typed> everyStatus = expected;
  for (Typed& call : everyStatus) call.type = static_cast<char>(std::toupper(call.type));
  EXPECT_EQ(recordTyped(r, WalkOptions{imagesOnly, nullptr, false}), everyStatus);
  // walkTree examines everything.
  auto [calls, result] = record(r);
  ASSERT_TRUE(result);
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_NE(calls[i].kind, '-') << calls[i];
}

// A directory that may be listed but not searched: none of its entries can be
// examined, so each call says so, as if every entry were examined, even where
// the caller wanted no status. One that cannot be listed comes with the open
// error and is not descended into.
TEST(WalkEntries, UnsearchableAndUnlistableDirectories) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  for (const char* name : {"listonly/n.txt", "listonly/z.txt", "locked/secret", "ok/f"}) writeFile(tmp / name, "");
  ASSERT_EQ(::chmod((tmp / "listonly").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0), 0);
  const std::vector<Typed> expected = {
      {tmp.path(), 'D', ""},
      {tmp / "listonly", 'D', ""},
      {tmp / "listonly/n.txt", 'f', "lstat " + tmp / "listonly/n.txt" + ": permission denied"},
      {tmp / "listonly/z.txt", 'f', "lstat " + tmp / "listonly/z.txt" + ": permission denied"},
      {tmp / "locked", 'd', "open " + tmp / "locked" + ": permission denied"},
      {tmp / "ok", 'd', ""},
      {tmp / "ok/f", 'F', ""},
  };
  const int status = catalogue_test::runUnprivileged([&] {
    const auto calls = recordTyped(tmp.path(), WalkOptions{});
    if (calls == expected) return 0;
    for (const Typed& call : calls) std::cerr << call << "\n";
    return 1;
  });
  if (status == catalogue_test::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop root privileges";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace catalogue
