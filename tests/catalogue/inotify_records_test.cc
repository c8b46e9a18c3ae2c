// The pure half of the change watcher: record bytes in, records out; one record
// and the watch set in, the delivery decision out.
#include "catalogue/inotify_records.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace catalogue {
namespace {

// One record as the kernel writes it: the header, then the name NUL-padded to
// `paddedLength` bytes (0 for no name).
std::string recordBytes(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name,
                        std::uint32_t paddedLength) {
  // Filling with NUL up front supplies the padding, so only the name itself has to be copied in.
  std::string bytes(kRecordHeaderSize + paddedLength, '\0');
  std::memcpy(bytes.data(), &wd, 4);
  std::memcpy(bytes.data() + 4, &mask, 4);
  std::memcpy(bytes.data() + 8, &cookie, 4);
  // The length field counts the padding too: a reader must step over 16 + paddedLength bytes to
  // reach the next record.
  std::memcpy(bytes.data() + 12, &paddedLength, 4);
  // The smaller of the two lengths keeps the copy inside the buffer. A name as long as
  // paddedLength leaves no NUL after it.
  std::memcpy(bytes.data() + kRecordHeaderSize, name.data(), std::min<std::size_t>(name.size(), paddedLength));
  return bytes;
}

// Rounds up to a multiple of 16 that leaves room for at least one NUL: 8 characters pad to 16, 16
// characters to 32 and 19 characters to 32. An empty name gets no bytes at all.
std::string recordBytes(int wd, std::uint32_t mask, const std::string& name = "") {
  const auto padded = name.empty() ? 0u : static_cast<std::uint32_t>((name.size() + 16) / 16 * 16);
  return recordBytes(wd, mask, 0, name, padded);
}

// The five records differ in size, with names padded to 16, 0, 0, 4 and 32 bytes, so one wrong
// step would garble those that follow. Names must come back without their padding.
TEST(ParseInotifyRecords, SplitsABufferIntoRecordsInOrder) {
  const std::string bytes = recordBytes(1, IN_CREATE, "a.img.xz") + recordBytes(2, IN_DELETE_SELF) +
                            recordBytes(-1, IN_Q_OVERFLOW) + recordBytes(3, IN_MOVED_FROM, 77, "old", 4) +
                            recordBytes(1, IN_MODIFY, "name-longer-than-16");
  ParsedRecords parsed = parseInotifyRecords(bytes);
  EXPECT_FALSE(parsed.error.has_value());
  const std::vector<InotifyRecord> expected = {
      {1, IN_CREATE, 0, "a.img.xz"},
      {2, IN_DELETE_SELF, 0, ""},
      {-1, IN_Q_OVERFLOW, 0, ""},
      {3, IN_MOVED_FROM, 77, "old"},  // a name that fills its padded length but one NUL
      {1, IN_MODIFY, 0, "name-longer-than-16"},
  };
  EXPECT_EQ(parsed.records, expected);
}

// With no NUL in the record, the length field alone must end the name; a search for a terminator
// would run past the buffer.
TEST(ParseInotifyRecords, NameWithoutAnyPaddingIsTakenWhole) {
  const std::string bytes = recordBytes(4, IN_CREATE, 0, "abcd", 4);  // the records' names point into it
  ParsedRecords parsed = parseInotifyRecords(bytes);
  ASSERT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(parsed.records[0].name, "abcd");
}

TEST(ParseInotifyRecords, ShortAndTruncatedBuffersAreErrors) {
  const std::string whole = recordBytes(1, IN_CREATE, "x");
  std::string hugeLength = recordBytes(1, IN_CREATE, 0, "", 48);
  // In 32-bit arithmetic this length plus the 16-byte header wraps round to 8, which would seem to
  // fit the 64-byte buffer. The bounds check has to survive that.
  const std::uint32_t nearlyAll = 0xFFFFFFF8u;
  std::memcpy(hugeLength.data() + 12, &nearlyAll, 4);
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t recordsBefore;
  };
  // A whole record here is 32 bytes, 16 of header and 16 of padded name. An error does not discard
  // what was parsed before it: the two cases that start with a whole record still return that one.
  // An empty buffer is an error, not an empty result.
  const Case cases[] = {
      {"empty read", "", 0},
      {"less than one header", whole.substr(0, 15), 0},
      {"header without its name", whole.substr(0, kRecordHeaderSize), 0},
      {"name cut short", whole.substr(0, whole.size() - 1), 0},
      {"whole record then a partial header", whole + whole.substr(0, 5), 1},
      {"whole record then a partial name", whole + whole.substr(0, whole.size() - 3), 1},
      {"name length near 2^32", hugeLength, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedRecords parsed = parseInotifyRecords(c.bytes);
    EXPECT_TRUE(parsed.error.has_value());
    EXPECT_EQ(parsed.records.size(), c.recordsBefore);
  }
}

// The mapping looks at the mask alone. IN_CLOSE_WRITE therefore maps to nothing here, because
// whether a finished write counts depends on the file's name, which decideDelivery looks at.
// Writes and attribute changes do get a kind, though decideDelivery later drops them. IN_ISDIR
// never adds a kind.
TEST(OpsOfMask, MapsEveryInotifyBitToItsKind) {
  struct Case {
    std::uint32_t mask;
    std::uint32_t ops;
  };
  const Case cases[] = {
      {IN_CREATE, opCreate},
      {IN_MOVED_TO, opCreate},
      {IN_DELETE, opRemove},
      {IN_DELETE_SELF, opRemove},
      {IN_MODIFY, opWrite},
      {IN_MOVED_FROM, opRename},
      {IN_MOVE_SELF, opRename},
      {IN_ATTRIB, opChmod},
      {IN_CREATE | IN_ISDIR, opCreate},
      {IN_MODIFY | IN_ATTRIB, opWrite | opChmod},
      {IN_CREATE | IN_DELETE | IN_MOVED_FROM, opCreate | opRemove | opRename},
      {IN_OPEN | IN_CLOSE_WRITE | IN_ACCESS | IN_ISDIR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(opsOfMask(c.mask), c.ops);
  }
}

// The watch set used below: the root, one board directory, and an unrelated
// watch whose parent is not watched.
WatchTable sampleTable() {
  WatchTable table;
  table.insert(1, "images");
  table.insert(2, "images/qubrixa7");
  table.insert(3, "elsewhere/lone");
  table.insert(4, "elsewhere/a.img.xz");  // a plain file with a watch of its own
  return table;
}

// Each case gives one record and expects three answers: what becomes of the watch, which event
// goes out, and whether an error does. Overflow comes first since its wd is -1 and belongs to no
// watch; a wd missing from the table then yields nothing, even for delete-self.
TEST(DecideDelivery, AppliesTheDeliveryRulesInOrder) {
  using W = Delivery::Watch;
  // Plain fields rather than an InotifyRecord: g++ 12 misreads the strings of a
  // braced array of records as possibly uninitialised.
  struct Record {
    int wd;
    std::uint32_t mask;
    std::uint32_t cookie;
    const char* name;
  };
  struct Case {
    const char* what;
    Record record;
    W watch;
    std::optional<ChangeEvent> event;
    bool error;
  };
  // Forget is for watches the kernel drops by itself, after a deletion, an unmount or IN_IGNORED.
  // A moved directory keeps its kernel watch, which would go on reporting under the old path, so
  // that case asks for remove. Delete-self of wd 2 gives no event because its parent "images" is
  // watched and reports the deletion itself; wd 1 and wd 3 have no watched parent, so their own
  // record is the only report.
  const Case cases[] = {
      {"overflow with wd -1", {-1, IN_Q_OVERFLOW, 0, ""}, W::keep, std::nullopt, true},
      {"overflow wins over every other bit", {1, IN_Q_OVERFLOW | IN_CREATE, 0, "x"}, W::keep, std::nullopt, true},
      {"unknown wd", {9, IN_CREATE, 0, "x"}, W::keep, std::nullopt, false},
      {"unknown wd with delete-self", {9, IN_DELETE_SELF, 0, ""}, W::keep, std::nullopt, false},
      {"ignored", {2, IN_IGNORED, 0, ""}, W::forget, std::nullopt, false},
      {"unmount", {1, IN_UNMOUNT, 0, ""}, W::forget, std::nullopt, false},
      {"delete-self under a watched parent", {2, IN_DELETE_SELF, 0, ""}, W::forget, std::nullopt, false},
      {"delete-self of the root", {1, IN_DELETE_SELF, 0, ""}, W::forget, ChangeEvent{"images", opRemove}, false},
      {"delete-self, parent not watched",
       {3, IN_DELETE_SELF, 0, ""}, W::forget, ChangeEvent{"elsewhere/lone", opRemove}, false},
      {"move-self", {2, IN_MOVE_SELF, 0, ""}, W::remove, ChangeEvent{"images/qubrixa7", opRename}, false},
      {"create in a watched directory",
       {2, IN_CREATE | IN_ISDIR, 0, "jammy"}, W::keep, ChangeEvent{"images/qubrixa7/jammy", opCreate}, false},
      {"moved away", {1, IN_MOVED_FROM, 5, "old"}, W::keep, ChangeEvent{"images/old", opRename}, false},
      {"moved in", {1, IN_MOVED_TO, 5, "new"}, W::keep, ChangeEvent{"images/new", opCreate}, false},
      {"delete", {1, IN_DELETE, 0, "gone"}, W::keep, ChangeEvent{"images/gone", opRemove}, false},
      {"write to the watched file itself", {3, IN_MODIFY, 0, ""}, W::keep, std::nullopt, false},
      {"attribute change", {1, IN_ATTRIB, 0, "f"}, W::keep, std::nullopt, false},
      {"no kind set", {1, IN_OPEN | IN_CLOSE_NOWRITE, 0, "f"}, W::keep, std::nullopt, false},
      {"finished write of a sidecar",
       {1, IN_CLOSE_WRITE, 0, "a.img.xz.md5sum"}, W::keep, ChangeEvent{"images/a.img.xz.md5sum", opFinishedWrite}, false},
      {"finished write of an image",
       {2, IN_CLOSE_WRITE, 0, "b.img.xz"}, W::keep, ChangeEvent{"images/qubrixa7/b.img.xz", opFinishedWrite}, false},
      {"finished write of another file", {1, IN_CLOSE_WRITE, 0, "a.img.xz.part"}, W::keep, std::nullopt, false},
      {"finished write of a watched image itself",
       {4, IN_CLOSE_WRITE, 0, ""}, W::keep, ChangeEvent{"elsewhere/a.img.xz", opFinishedWrite}, false},
      {"finished write of another watched file itself", {3, IN_CLOSE_WRITE, 0, ""}, W::keep, std::nullopt, false},
  };
  const WatchTable table = sampleTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Delivery delivery = decideDelivery({c.record.wd, c.record.mask, c.record.cookie, c.record.name}, table);
    EXPECT_EQ(delivery.watch, c.watch);
    // The descriptor is passed through even when it is unknown or -1.
    EXPECT_EQ(delivery.wd, c.record.wd);
    EXPECT_EQ(delivery.error.has_value(), c.error);
    // Must be an ASSERT: the lines below dereference the event, and with EXPECT a missing one
    // would be read anyway.
    ASSERT_EQ(delivery.event.has_value(), c.event.has_value());
    if (c.event) {
      EXPECT_EQ(delivery.event->path, c.event->path);
      EXPECT_EQ(delivery.event->ops, c.event->ops);
    }
  }
}

// The table is empty, so the error cannot depend on any watch being known.
TEST(DecideDelivery, OverflowErrorSaysTheQueueOverflowedAndThatEventsWereLost) {
  Delivery delivery = decideDelivery({-1, IN_Q_OVERFLOW, 0, ""}, WatchTable{});
  ASSERT_TRUE(delivery.error.has_value());
  EXPECT_NE(delivery.error->message.find("overflow"), std::string::npos);
  EXPECT_TRUE(delivery.error->eventsLost);
}

// The records dropped before the watch set is consulted must be exactly those
// that could never give an item.
TEST(IsNoise, DropsOnlyWhatNeverYieldsAnItem) {
  struct Case {
    InotifyRecord record;
    bool noise;
  };
  // The filter sees the record but no watch path. An unnamed finished write must pass, since only
  // the table can tell that wd 4 is an image and wd 3 is not. One meaningful bit is enough to keep
  // a record, as with IN_MODIFY joined by IN_DELETE.
  const Case cases[] = {
      {{1, IN_MODIFY, 0, "big.bin"}, true},
      {{1, IN_MODIFY, 0, ""}, true},
      {{1, IN_ATTRIB | IN_ISDIR, 0, "board"}, true},
      {{1, IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE, 0, "a.img.xz"}, true},
      {{1, IN_CLOSE_WRITE, 0, "big.bin"}, true},
      {{1, IN_CLOSE_WRITE, 0, "a.img.xz"}, false},
      {{1, IN_CLOSE_WRITE, 0, "a.img.xz.md5sum"}, false},
      {{1, IN_CLOSE_WRITE, 0, ""}, false},  // a watched file: its path decides
      {{1, IN_CREATE, 0, "big.bin"}, false},
      {{1, IN_MODIFY | IN_DELETE, 0, "x"}, false},
      {{1, IN_IGNORED, 0, ""}, false},
      {{1, IN_UNMOUNT, 0, ""}, false},
      {{-1, IN_Q_OVERFLOW, 0, ""}, false},
      {{1, IN_DELETE_SELF, 0, ""}, false},
      {{1, IN_MOVE_SELF, 0, ""}, false},
  };
  WatchTable table = sampleTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.record.mask << " " << c.record.name);
    EXPECT_EQ(isNoise(c.record), c.noise);
    // Noise never yields anything, whichever watch it comes from.
    if (c.noise) {
      // The four watches of the sample table and one descriptor it does not hold. Wd 4 matters for
      // the unnamed write: even a watched image gives nothing for IN_MODIFY.
      for (int wd : {1, 2, 3, 4, 9}) {
        InotifyRecord record = c.record;
        record.wd = wd;
        Delivery delivery = decideDelivery(record, table);
        EXPECT_FALSE(delivery.event || delivery.error || delivery.watch != Delivery::Watch::keep) << wd;
      }
    }
  }
}

// Plain joining with a slash would give "//tmp" and "./a", which would not match the cleaned paths
// used elsewhere.
TEST(DecideDelivery, EntriesOfSpecialWatchPathsJoinCleanly) {
  WatchTable table;
  table.insert(1, "/");
  table.insert(2, ".");
  table.insert(3, "x");
  EXPECT_EQ(decideDelivery({1, IN_CREATE, 0, "tmp"}, table).event->path, "/tmp");
  EXPECT_EQ(decideDelivery({2, IN_CREATE, 0, "a"}, table).event->path, "a");
  // "x" sits in ".", which is watched, so the parent reports the removal.
  EXPECT_FALSE(decideDelivery({3, IN_DELETE_SELF, 0, ""}, table).event.has_value());
  // "." and "/" are no parents of their own.
  EXPECT_TRUE(decideDelivery({2, IN_DELETE_SELF, 0, ""}, table).event.has_value());
  // parentPath("/") is "/" again, and "/" is in the table. A bare lookup of the parent would take
  // the root for its own watched parent and swallow the removal.
  EXPECT_TRUE(decideDelivery({1, IN_DELETE_SELF, 0, ""}, table).event.has_value());
}

// The kernel returns the same descriptor when a directory is added again through another path,
// such as a symbolic link. The second insert must then change nothing, or events would switch to
// the other name midway.
TEST(WatchTable, KeepsTheFirstPathOfAWatchDescriptor) {
  WatchTable table;
  table.insert(1, "images/a");
  table.insert(1, "images/link-to-a");
  EXPECT_EQ(*table.pathOf(1), "images/a");
  EXPECT_FALSE(table.watches("images/link-to-a"));
  table.forget(1);
  EXPECT_EQ(table.pathOf(1), nullptr);
  EXPECT_FALSE(table.watches("images/a"));
  EXPECT_EQ(table.size(), 0u);
  table.forget(1);  // forgetting twice is harmless
}

// Unlike insert, confirm replaces the path a descriptor already has. It moves that one entry only:
// wd 2 keeps "images/old/sub" although its parent is now "images/new".
TEST(WatchTable, ConfirmMovesARenamedDirectorysWatchToItsNewPath) {
  WatchTable table;
  table.insert(1, "images/old");
  table.insert(2, "images/old/sub");
  table.confirm(1, "images/new");
  EXPECT_EQ(*table.pathOf(1), "images/new");
  EXPECT_FALSE(table.watches("images/old"));
  EXPECT_TRUE(table.watches("images/new"));
  // A directory made again under a watched name is a new watch; the older one
  // keeps its entry until the kernel drops it, and dropping it leaves the
  // newer one alone.
  table.confirm(3, "images/old/sub");
  EXPECT_EQ(*table.pathOf(2), "images/old/sub");
  EXPECT_EQ(*table.pathOf(3), "images/old/sub");
  // Two descriptors hold this path at the moment. Forgetting the older one may drop the path only
  // if it still belongs to that descriptor; here it belongs to wd 3 and has to stay.
  table.forget(2);
  EXPECT_TRUE(table.watches("images/old/sub"));
  EXPECT_EQ(table.paths(), (std::vector<std::string>{"images/new", "images/old/sub"}));
  table.confirm(3, "images/old/sub");  // confirming again changes nothing
  EXPECT_EQ(table.size(), 2u);
}

// "images/ab" begins with the same characters as "images/a" but is a sibling, so the match has to
// include the slash. A path is not below itself.
TEST(WatchTable, WatchesBelowAPathAreItsDescendantsOnly) {
  WatchTable table;
  table.insert(1, "images/a");
  table.insert(2, "images/a/b");
  table.insert(3, "images/a/b/c");
  table.insert(4, "images/ab");
  table.insert(5, "/");
  table.insert(6, "/srv");
  std::vector<int> below = table.watchesBelow("images/a");
  // Sorted because the test does not rely on the order of the result.
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<int>{2, 3}));
  // Appending a slash to "/" would give "//" and match nothing, so the root needs care. Relative
  // paths are not below it.
  EXPECT_EQ(table.watchesBelow("/"), std::vector<int>{6});
  EXPECT_TRUE(table.watchesBelow("images/a/b/c").empty());
}

TEST(ParentPath, DropsTheLastElement) {
  EXPECT_EQ(parentPath("images/a/b"), "images/a");
  // A single relative name sits in ".", which is why the removal of "images" is reported by its
  // own watch unless "." is watched as well.
  EXPECT_EQ(parentPath("images"), ".");
  EXPECT_EQ(parentPath("/images"), "/");
  EXPECT_EQ(parentPath("/"), "/");
}

// The text is the system's own description in lower case, and the errno travels with it, so a
// caller can test the number without parsing the message.
TEST(SystemError, IsTheLowerCaseDescriptionWithItsErrno) {
  EXPECT_EQ(systemError(ENOENT).message, "no such file or directory");
  EXPECT_EQ(systemError(ENOENT).sysErrno, ENOENT);
  EXPECT_EQ(systemError(ENOSPC).message, "no space left on device");
  EXPECT_EQ(systemError(EACCES).message, "permission denied");
}

}  // namespace
}  // namespace catalogue
