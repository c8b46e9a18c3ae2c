// The digests of one file, checked against sha256sum and xz run on the same
// bytes, at the piece boundaries and on damaged or changing files.
#include "digest/image_digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "support/process.h"

namespace {

using namespace testing_support;
using digest::computeImageDigest;
using digest::DigestFailure;
using digest::kPieceSize;

// The fixed seed makes every run use the same bytes. Each char takes the low eight bits of one
// generator output, so the data is close to incompressible.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// What sha256sum prints for `path`.
std::string sha256sum(const std::string& command) {
  // sha256sum reads standard input here and prints 64 hex digits followed by a file name; only the
  // digits are kept.
  auto r = runCommand(command + " | sha256sum");
  return r.output.substr(0, 64);
}

// An xz file of `raw` written next to it; the path of the .xz.
std::string compress(const TempDir& dir, const std::string& name, const std::string& raw) {
  writeFile(dir / name, raw);
  // xz replaces its input, so the raw file is gone afterwards and only the .xz remains; -f
  // overwrites one left by an earlier call with the same name.
  EXPECT_EQ(runCommand("xz -0 -f '" + dir / name + "'").status, 0);
  return dir / (name + ".xz");
}

TEST(ImageDigest, MatchesSha256sumAndXzAtPieceBoundaries) {
  TempDir dir;
  // Raw sizes chosen so that the compressed files (random data barely
  // shrinks) fall below, at and past piece boundaries; the table checks the
  // pieces against the bytes themselves.
  for (std::size_t rawSize : {std::size_t{0}, std::size_t{1000}, std::size_t(kPieceSize) - 200,
                              std::size_t(2 * kPieceSize) + 12345}) {
    SCOPED_TRACE(rawSize);
    // A raw size of 0 still gives a non-empty .xz, since headers and footer are written
    // regardless, so even that case has one piece to check.
    const std::string path = compress(dir, "raw" + std::to_string(rawSize) + ".img", randomBytes(rawSize, 7));
    const std::string file = readFile(path);
    auto d = computeImageDigest(path);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->size, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(digest::toHex(d->sha256), sha256sum("cat '" + path + "'"));
    ASSERT_TRUE(d->extractSize.has_value()) << d->extractError;
    EXPECT_EQ(*d->extractSize, static_cast<std::int64_t>(rawSize));
    EXPECT_EQ(digest::toHex(*d->extractSha256), sha256sum("xz -dc '" + path + "'"));
    // Rounds up so that a partial last piece counts: a file of 2 * kPieceSize + 1 bytes has 3
    // pieces. The count must match before the loop below may index d->pieces.
    const std::size_t pieces = (file.size() + kPieceSize - 1) / kPieceSize;
    ASSERT_EQ(d->pieces.size(), pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
      // substr stops at the end of the file, so the last piece is hashed at its real, shorter
      // length, without padding.
      EXPECT_EQ(d->pieces[i], digest::sha256Of(std::string_view(file).substr(i * kPieceSize, kPieceSize))) << i;
    }
  }
}

// The xz format allows streams to follow one another in a file. A decoder that stopped at the
// first stream's end would report only "first part\n".
TEST(ImageDigest, ConcatenatedStreamsDecodeWhole) {
  TempDir dir;
  const std::string a = compress(dir, "a.img", "first part\n");
  const std::string b = compress(dir, "b.img", "second part\n");
  writeFile(dir / "ab.img.xz", readFile(a) + readFile(b));
  auto d = computeImageDigest(dir / "ab.img.xz");
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->extractSha256.has_value()) << d->extractError;
  EXPECT_EQ(*d->extractSha256, digest::sha256Of("first part\nsecond part\n"));
}

TEST(ImageDigest, DamagedStreamKeepsFileDigestsButNoExtract) {
  TempDir dir;
  const std::string whole = readFile(compress(dir, "x.img", randomBytes(200000, 3)));
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = whole;
  // Flips one bit in the middle, which keeps the length and leaves both ends of the file intact,
  // so only the compressed contents can give the damage away.
  flipped[flipped.size() / 2] ^= 0x40;
  // The cases fail at different points: 5 bytes are less than the 12-byte stream header, while the
  // truncated and trailing-garbage files can yield raw data before the fault is met. Even then no
  // partial extract digest may be reported.
  const Case cases[] = {
      {"truncated", whole.substr(0, whole.size() - 100)},
      {"cut in the header", whole.substr(0, 5)},
      {"corrupt", flipped},
      {"not xz", "plain text, not compressed"},
      {"trailing garbage", whole + "garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "bad.img.xz", c.bytes);
    auto d = computeImageDigest(dir / "bad.img.xz");
    ASSERT_TRUE(d.has_value());
    // The file digest covers the bytes as they lie on disk, so it must hold whether or not they
    // decode.
    EXPECT_EQ(d->sha256, digest::sha256Of(c.bytes));
    EXPECT_FALSE(d->extractSize.has_value());
    EXPECT_FALSE(d->extractSha256.has_value());
    EXPECT_FALSE(d->extractError.empty());
  }
}

// Both halves change the file from inside the progress callback, which is the way to act in the
// middle of a read without a second thread.
TEST(ImageDigest, FileWrittenWhileReadIsReportedChanged) {
  TempDir dir;
  const std::string path = compress(dir, "c.img", randomBytes(3 * 1024 * 1024, 5));
  bool touched = false;
  auto d = computeImageDigest(path, [&](std::int64_t) {
    if (!touched) {
      touched = true;
      writeFile(path + ".tmp", "replacement");
      // rename puts a new file at the path, while a descriptor opened earlier still reads the old
      // one in full. The bytes read therefore show nothing wrong; the change has to be noticed
      // from the file's metadata.
      EXPECT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
    }
    return true;
  });
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, DigestFailure::changed);

  // Appended to in place: the size no longer matches what was read.
  const std::string grown = compress(dir, "g.img", randomBytes(3 * 1024 * 1024, 6));
  // Rearmed for the second file; the flag limits the change to the first callback, however many
  // follow.
  touched = false;
  d = computeImageDigest(grown, [&](std::int64_t) {
    if (!touched) {
      touched = true;
      EXPECT_EQ(runCommand("printf more >> '" + grown + "'").status, 0);
    }
    return true;
  });
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, DigestFailure::changed);
}

TEST(ImageDigest, UnreadableAndStopped) {
  TempDir dir;
  makeDirs(dir / "dir.img.xz");
  EXPECT_EQ(computeImageDigest(dir / "dir.img.xz").error().kind, DigestFailure::unreadable);
  EXPECT_EQ(computeImageDigest(dir / "missing.img.xz").error().kind, DigestFailure::unreadable);
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // regression may show as a hang instead of a failed expectation.
  ASSERT_EQ(::mkfifo((dir / "fifo.img.xz").c_str(), 0644), 0);
  EXPECT_EQ(computeImageDigest(dir / "fifo.img.xz").error().kind, DigestFailure::unreadable);
  writeFile(dir / "s.img.xz", randomBytes(100, 1));
  // The contents are not xz either, yet the refusal by the callback is what gets reported. Even
  // 100 bytes must lead to at least one callback.
  EXPECT_EQ(computeImageDigest(dir / "s.img.xz", [](std::int64_t) { return false; }).error().kind,
            DigestFailure::stopped);
}

TEST(Sha256Text, HexAndBase64) {
  // FIPS 180-2 test vector "abc".
  const auto d = digest::sha256Of("abc");
  EXPECT_EQ(digest::toHex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest::toBase64(d), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(digest::fromHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), d);
  // Empty, too short, and the full 64 characters with two that are not hex digits; upper case, as
  // above, is accepted.
  for (std::string_view bad : {"", "ba78", "zz7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}) {
    EXPECT_FALSE(digest::fromHex(bad).has_value()) << bad;
  }
  // Two bytes are 16 bits, which fill three base64 characters and leave one "=" of padding.
  EXPECT_EQ(digest::toBase64(std::string_view("ab")), "YWI=");
}

}  // namespace
