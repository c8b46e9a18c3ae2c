/*
 * Checks that a FileInfo, built from a shared group of labels and a download URL, gives back its
 * labels, URL, file name and two digests intact through setters, copies and a move. Tests build
 * entries from the constants below, set digests as text or as raw bytes, and read them back
 * through the accessors. Pointer comparisons show where a result shares storage and does not
 * merely hold equal text. The last test lets an entry die while a SharedText taken from it is
 * still in use.
 */
#include "catalogue/file_info.h"

#include <gtest/gtest.h>

#include <string>

namespace catalogue {
namespace {

const auto kGroup = std::make_shared<const ImageGroup>(ImageGroup{"QUBRIX-A7", "Ubuntu 22.04 (Jammy)", "Server"});
constexpr std::string_view kURL = "/download/qubrix-a7/jammy/server/sub/a.img.xz";
const std::string kMd5 = "0123456789abcdef0123456789abcdef";
// The bytes 00, 11, 22 up to ff, twice over: 64 digits that the computed digest further down must
// reproduce.
const std::string kSha = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(FileInfo, LabelsComeFromTheGroupAndTheNameFromTheURL) {
  FileInfo info(kGroup, kURL);
  EXPECT_EQ(info.Board(), "QUBRIX-A7");
  EXPECT_EQ(info.Release(), "Ubuntu 22.04 (Jammy)");
  EXPECT_EQ(info.Variant(), "Server");
  EXPECT_EQ(info.DownloadURL(), kURL);
  EXPECT_EQ(info.FileName(), "a.img.xz");
  // Eight is the length of "a.img.xz". Equal addresses prove that no copy was made, which equal
  // text would not.
  EXPECT_EQ(info.FileName().data(), info.DownloadURL().data() + kURL.size() - 8) << "a view into the URL";
  EXPECT_EQ(info.Checksum(), "N/A");
  EXPECT_FALSE(info.hasChecksum());
  EXPECT_EQ(info.SHA256(), "");

  // A URL counts as a tail of itself, so the name may be the whole URL.
  EXPECT_EQ(FileInfo(kGroup, "name.img.xz", "name.img.xz").FileName(), "name.img.xz");
  EXPECT_EQ(FileInfo(kGroup, "/download/a/b", "other").FileName(), "") << "not a tail of the URL";
  const FileInfo none;
  EXPECT_EQ(none.Board(), "");
  EXPECT_EQ(none.DownloadURL(), "");
}

// Whatever a sidecar holds comes back byte for byte: lower-case hex is kept as
// bytes, everything else as the text it is.
TEST(FileInfo, DigestTextsComeBackExactlyAsSet) {
  // Near misses of 32 lower-case hex digits: mixed case, 16 digits, 33 digits, a final g. Only
  // exactly "N/A" reads as no checksum, so "n/a" and even the empty text make hasChecksum() true.
  const std::string checksums[] = {kMd5, "0123456789ABCDEF0123456789abcdef", "0123456789abcdef", kMd5 + "0",
                                   "0123456789abcdef0123456789abcdeg", "N/A", "n/a", "<b>x</b>", "\xff\xfe", ""};
  // The same for 64 digits: mixed case, 63 digits after substr(1), and a 32-digit text.
  const std::string sha256s[] = {kSha, "", "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff",
                                 kSha.substr(1), "sum", kMd5};
  for (const std::string& md5 : checksums) {
    for (const std::string& sha : sha256s) {
      SCOPED_TRACE(md5 + " / " + sha);
      FileInfo info(kGroup, kURL);
      info.setChecksum(md5);
      info.setSHA256(sha);
      EXPECT_EQ(info.Checksum(), md5);
      EXPECT_EQ(info.hasChecksum(), md5 != "N/A");
      EXPECT_EQ(info.SHA256(), sha);
      EXPECT_TRUE(info.sha256Equals(sha));
      EXPECT_FALSE(info.sha256Equals(sha + "0"));
      EXPECT_EQ(info.DownloadURL(), kURL);
      EXPECT_EQ(info.FileName(), "a.img.xz");
      // Set in the other order and over each other: each keeps the other's text.
      FileInfo again(kGroup, kURL);
      again.setSHA256("a sidecar text");
      again.setChecksum("some text");
      again.setSHA256(sha);
      again.setChecksum(md5);
      EXPECT_EQ(again.Checksum(), md5);
      EXPECT_EQ(again.SHA256(), sha);
      EXPECT_EQ(again.DownloadURL(), kURL);
      const FileInfo copy = again;
      EXPECT_EQ(copy.Checksum(), md5);
      EXPECT_EQ(copy.SHA256(), sha);
      EXPECT_EQ(copy.DownloadURL(), kURL);
      EXPECT_EQ(copy.FileName(), "a.img.xz");
    }
  }
}

TEST(FileInfo, AComputedDigestShowsAsLowerCaseHex) {
  FileInfo::Sha256Bytes bytes{};
  // 0x11 times 0 to 15 gives 00 to ff, and i % 16 starts again at byte 16, so the 32 bytes spell
  // kSha.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0x11 * (i % 16));
  FileInfo info(kGroup, kURL);
  info.setChecksum("upper CASE text");
  info.setSHA256("a sidecar's text");
  EXPECT_FALSE(info.sha256Equals(bytes));
  info.setSHA256(bytes);
  EXPECT_EQ(info.SHA256(), kSha);
  EXPECT_TRUE(info.sha256Equals(bytes));
  EXPECT_TRUE(info.sha256Equals(kSha));
  EXPECT_EQ(info.Checksum(), "upper CASE text");
  // An empty text clears the digest, so the raw bytes stop matching too.
  info.setSHA256(std::string_view());
  EXPECT_FALSE(info.sha256Equals(bytes));
  EXPECT_EQ(info.SHA256(), "");
}

TEST(FileInfo, CopiesAreIndependent) {
  FileInfo a(kGroup, kURL);
  a.setChecksum("text checksum");
  a.Count = 3;
  FileInfo b = a;
  b.setChecksum(kMd5);
  b.setSHA256("text sha");
  b.Count = 4;
  // Setting digests on the copy must not write through to the entry it was copied from.
  EXPECT_EQ(a.Checksum(), "text checksum");
  EXPECT_EQ(a.SHA256(), "");
  EXPECT_EQ(a.Count, 3);
  a = b;
  EXPECT_EQ(a.Checksum(), kMd5);
  EXPECT_EQ(a.SHA256(), "text sha");
  EXPECT_EQ(a.Count, 4);
  FileInfo moved = std::move(b);
  EXPECT_EQ(moved.DownloadURL(), kURL);
  EXPECT_EQ(moved.Board(), "QUBRIX-A7");
}

// A key made from an entry shares its bytes and keeps them after the entry is gone.
TEST(FileInfo, ASharedDownloadURLOutlivesItsEntry) {
  SharedText shared;
  const char* bytes = nullptr;
  {
    FileInfo info(kGroup, kURL);
    info.setChecksum("text, after the URL in the same bytes");
    shared = info.sharedDownloadURL();
    // Read after the last setter, while the entry is alive; once the entry is gone, the address is
    // compared with the one inside shared.
    bytes = info.DownloadURL().data();
  }
  EXPECT_EQ(shared.view(), kURL);
  EXPECT_EQ(shared.view().data(), bytes);
  EXPECT_TRUE(shared == kURL);
  const SharedText own(std::string("/download/x"));
  EXPECT_EQ(own.view(), "/download/x");
  EXPECT_EQ(SharedText().view(), "");
  EXPECT_EQ(SharedText("").view(), "");
}

}  // namespace
}  // namespace catalogue
