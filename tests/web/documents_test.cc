// The documents for programs, rendered from a small catalogue and read back by
// real parsers (Python's json and XML parsers, Debian's feedparser), with
// hostile names from the tree in every text.
#include "web/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "catalogue/scan.h"
#include "support/process.h"

namespace {

using namespace testing_support;
using testing::HasSubstr;

// Quotes, markup, the CDATA end, a control character and invalid UTF-8.
const std::string kHostile = "a\"b<c>&d]]>e\x01" "f\xff" "g'h";
// The same as an XML parser gives it back: invalid bytes and the control
// character (which XML cannot carry) as U+FFFD.
const std::string kHostileParsed = "a\"b<c>&d]]>e\xEF\xBF\xBD" "f\xEF\xBF\xBD" "g'h";
// As a JSON parser gives it back: the control character survives, escaped.
const std::string kHostileJson = "a\"b<c>&d]]>e\x01" "f\xEF\xBF\xBD" "g'h";

// The size doubles as the seed of the digests, so a test can work out the expected value itself:
// size 200 gives the SHA-256 of "file200" and, with extract, a size of 600 and the SHA-256 of
// "extract200". Without extract those two fields keep their defaults, as for an image that could
// not be unpacked.
digest::FileDigest digestOf(std::int64_t size, std::int64_t modTime, bool extract) {
  digest::FileDigest d;
  d.size = size;
  d.modTime = modTime;
  d.sha256 = digest::sha256Of("file" + std::to_string(size));
  if (extract) {
    d.extractSize = size * 3;
    d.extractSha256 = digest::sha256Of("extract" + std::to_string(size));
  }
  return d;
}

// Builds one catalogue entry. The variant directory shows up only in the URL, which holds the raw
// bytes of the names; escaping them is left to the documents. The default "N/A" stands for no MD5
// and is read back as null from the JSON.
catalogue::FileInfo info(std::string board, std::string variantDir, std::string name, std::string md5 = "N/A") {
  catalogue::FileInfo f(
      std::make_shared<const catalogue::ImageGroup>(catalogue::ImageGroup{board, "Ubuntu 22.04 (Jammy)", "Server " + board}),
      "/download/" + board + "/jammy/" + variantDir + "/" + name);
  f.setChecksum(md5);
  f.Count = 7;
  return f;
}

// The catalogue and digests cover four states: a hostile name with full digests, an ordinary
// image, one whose sidecar disagrees and which has no extract digest, and one not hashed yet.
// Their sizes of 100, 200, 300 and 400 tell them apart in the output.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto images = std::make_shared<catalogue::BoardMap>();
    // Entries are keyed by download URL and hold the size, the time in nanoseconds since the
    // epoch, the published SHA-256 (empty if there is none) and the computed digest, which is
    // nullopt until the file is hashed.
    auto digests = std::make_shared<digest::DigestMap>();
    const std::string hostileName = kHostile + ".img.xz";
    (*images)["B" + kHostile] = {info("B" + kHostile, "server", hostileName, "md5" + kHostile)};
    (*images)["A"] = {info("A", "server", "old.img.xz"), info("A", "server", "new.img.xz"),
                      info("A", "server", "pending.img.xz")};
    (*digests)[std::string((*images)["B" + kHostile][0].DownloadURL())] = {100, 1'700'000'000'000'000'000, "", digestOf(100, 1'700'000'000'000'000'000, true)};
    (*digests)["/download/A/jammy/server/old.img.xz"] = {200, 1'600'000'000'000'000'000, "", digestOf(200, 1'600'000'000'000'000'000, true)};
    // Newest, published sidecar that disagrees, stream damaged (no extract).
    (*digests)["/download/A/jammy/server/new.img.xz"] = {300, 1'800'000'000'000'000'000, std::string(64, 'f'),
                                                       digestOf(300, 1'800'000'000'000'000'000, false)};
    // Seen, not yet hashed.
    (*digests)["/download/A/jammy/server/pending.img.xz"] = {400, 1'500'000'000'000'000'000, "", std::nullopt};
    in = {images, digests, "https://mirror.example:8443"};
  }

  // Runs a Python script on `document`; its standard output.
  std::string python(const std::string& document, const std::string& script) {
    writeFile(tmp / "doc", document);
    writeFile(tmp / "check.py", script);
    // Standard error is merged in, so a Python traceback or a failed assert lands in the output
    // and is shown when the exit status is not 0. The check is an EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    auto r = runCommand("/usr/bin/python3 '" + tmp / "check.py" + "' '" + tmp / "doc" + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  TempDir tmp;
  // Holds the snapshots by shared pointer, so a test can copy it and change just the base URL.
  web::DocumentInput in;
};

TEST_F(DocumentsTest, ImagesJsonParsesWithEveryField) {
  // Python prints null as None and booleans as True or False, which is how they appear in the
  // expected lines.
  const std::string out = python(web::imagesJson(in), R"(
import json, sys
doc = json.load(open(sys.argv[1], encoding='utf-8'))
for b in doc['boards']:
    for i in b['images']:
        print(b['board'] == i['Board'], i['FileName'], i['Count'], i['size'], i['modified'], i['md5'], i['md5_source'],
              i['sha256'], i['sha256_source'], i['sha256_mismatch'], i['extract_size'], i['url'], sep='|')
)");
  // Percent-encoding works on the bytes of the name, so the invalid byte stays %FF and the link
  // still names the real file, while the displayed name gets U+FFFD instead.
  const std::string hostileURL = "https://mirror.example:8443/download/Ba%22b%3Cc%3E&d%5D%5D%3Ee%01f%FFg%27h/jammy/server/"
                                 "a%22b%3Cc%3E&d%5D%5D%3Ee%01f%FFg%27h.img.xz";
  // For new.img.xz the published digest wins over the computed one: 64 times "f", source
  // "sidecar", mismatch True. The image not yet hashed has its size and time but no digest, and
  // that does not count as a mismatch.
  const std::string want =
      // Page order: board "A" first, each list as the catalogue holds it.
      "True|old.img.xz|7|200|2020-09-13T12:26:40Z|None|None|" + digest::toHex(digest::sha256Of("file200")) +
      "|computed|False|600|https://mirror.example:8443/download/A/jammy/server/old.img.xz\n"
      "True|new.img.xz|7|300|2027-01-15T08:00:00Z|None|None|" + std::string(64, 'f') +
      "|sidecar|True|None|https://mirror.example:8443/download/A/jammy/server/new.img.xz\n"
      "True|pending.img.xz|7|400|2017-07-14T02:40:00Z|None|None|None|None|False|None|"
      "https://mirror.example:8443/download/A/jammy/server/pending.img.xz\n"
      "True|" + kHostileJson + ".img.xz|7|100|2023-11-14T22:13:20Z|md5" + kHostileJson + "|sidecar|" +
      digest::toHex(digest::sha256Of("file100")) + "|computed|False|300|" + hostileURL + "\n";
  EXPECT_EQ(out, want);
}

TEST_F(DocumentsTest, OsListHasTheToolsFieldsAndOnlyImagesWithExtractDigests) {
  // Comparing the sorted keys makes the script fail on a missing field and on an extra one alike.
  const std::string out = python(web::osListJson(in), R"(
import json, sys
doc = json.load(open(sys.argv[1], encoding='utf-8'))
for c in doc['os_list']:
    assert c['icon'].startswith('data:image/png;base64,'), c['icon']
    print('category', c['name'], len(c['subitems']), sep='|')
    for s in c['subitems']:
        assert sorted(s) == sorted(['name', 'description', 'icon', 'url', 'extract_size', 'extract_sha256',
                                    'image_download_size', 'image_download_sha256', 'release_date']), sorted(s)
        assert s['icon'] == c['icon']
        print(s['name'], s['description'], s['extract_size'], s['extract_sha256'], s['image_download_size'],
              s['image_download_sha256'], s['release_date'], sep='|')
)");
  // Board A has three images but lists one: new.img.xz has no extract digest and pending.img.xz
  // has no digest at all. The release date is the day of the modification time, in UTC.
  const std::string want =
      "category|A|1\n"
      "Ubuntu 22.04 (Jammy) Server A|old.img.xz|600|" + digest::toHex(digest::sha256Of("extract200")) + "|200|" +
      digest::toHex(digest::sha256Of("file200")) + "|2020-09-13\n"
      "category|B" + kHostileJson + "|1\n"
      "Ubuntu 22.04 (Jammy) Server B" + kHostileJson + "|" + kHostileJson + ".img.xz|300|" +
      digest::toHex(digest::sha256Of("extract100")) + "|100|" + digest::toHex(digest::sha256Of("file100")) +
      "|2023-11-14\n";
  EXPECT_EQ(out, want);
}

TEST_F(DocumentsTest, AtomFeedReadsInFeedparserNewestFirst) {
  // The file is read as bytes so that feedparser decodes it itself. It sets bozo when the XML is
  // not well-formed, which fails the script.
  const std::string out = python(web::atomFeed(in), R"(
import feedparser, sys
f = feedparser.parse(open(sys.argv[1], 'rb').read())
assert not f.bozo, f.bozo_exception
assert f.version == 'atom10', f.version
print(f.feed.title, f.feed.id, f.feed.updated, sep='|')
for e in f.entries:
    enclosure = [l for l in e.links if l.rel == 'enclosure'][0]
    print(e.title, e.id.startswith('urn:uuid:'), e.updated, e.link == enclosure.href, enclosure.length, e.summary, sep='|')
)");
  // Splits the output at newlines. Text after the last newline would be dropped, but print ends
  // each line with one.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) v.push_back(out.substr(start, nl - start));
    return v;
  }();
  // One line for the feed and four for the entries. This has to be an ASSERT, as the lines are
  // indexed below.
  ASSERT_EQ(lines.size(), 5u) << out;
  // The feed's own time is that of its newest entry, 1,800,000,000 seconds after the epoch.
  EXPECT_EQ(lines[0], "QUBRIX OS 이미지 다운로드|https://mirror.example:8443/feed.atom|2027-01-15T08:00:00Z");
  EXPECT_THAT(lines[1], testing::StartsWith("A Ubuntu 22.04 (Jammy) Server A: new.img.xz|True|2027-01-15T08:00:00Z|True|300|"));
  // The summary gives the published digest, not the computed one, just as the JSON does.
  EXPECT_THAT(lines[1], HasSubstr("SHA-256 " + std::string(64, 'f')));
  EXPECT_THAT(lines[2], testing::StartsWith("B" + kHostileParsed + " Ubuntu 22.04 (Jammy) Server B" + kHostileParsed +
                                            ": " + kHostileParsed + ".img.xz|True|2023-11-14T22:13:20Z|True|100|"));
  EXPECT_THAT(lines[2], HasSubstr("MD5 md5" + kHostileParsed));
  EXPECT_THAT(lines[3], HasSubstr("old.img.xz"));
  EXPECT_THAT(lines[4], HasSubstr("pending.img.xz"));  // its time is known, its digests not yet

  // Ids stay the same for the same file, whatever host asks.
  web::DocumentInput other = in;
  other.baseURL = "http://127.0.0.1";
  const std::string a = web::atomFeed(in);
  const std::string b = web::atomFeed(other);
  // Only the start of the first entry is compared, since the links further on carry the host and
  // differ.
  EXPECT_EQ(a.substr(a.find("<entry>"), 60), b.substr(b.find("<entry>"), 60));
}

TEST_F(DocumentsTest, MetalinkParsesWithPiecesAndOnlyForKnownDigests) {
  // The lookup uses the raw URL as the catalogue holds it, not the percent-encoded form that
  // appears in the document.
  const std::string url = "/download/B" + kHostile + "/jammy/server/" + kHostile + ".img.xz";
  // The pieces are passed in by the caller and written as given; made-up digests are enough here.
  const std::vector<digest::Sha256Digest> pieces = {digest::sha256Of("p0"), digest::sha256Of("p1")};
  auto doc = web::metalink(in, url, pieces);
  ASSERT_TRUE(doc.has_value());
  const std::string out = python(*doc, R"(
import sys, xml.etree.ElementTree as ET
ns = {'m': 'urn:ietf:params:xml:ns:metalink'}
f = ET.parse(sys.argv[1]).getroot().find('m:file', ns)
p = f.find('m:pieces', ns)
print(f.get('name'), f.find('m:size', ns).text, f.find('m:hash', ns).get('type'), f.find('m:hash', ns).text,
      p.get('length'), p.get('type'), len(p.findall('m:hash', ns)), f.find('m:url', ns).text, sep='|')
)");
  EXPECT_EQ(out, kHostileParsed + ".img.xz|100|sha-256|" + digest::toHex(digest::sha256Of("file100")) +
                     "|4194304|sha-256|2|https://mirror.example:8443/download/Ba%22b%3Cc%3E&d%5D%5D%3Ee%01f%FFg%27h/"
                     "jammy/server/a%22b%3Cc%3E&d%5D%5D%3Ee%01f%FFg%27h.img.xz\n");
  // An image that is in the catalogue but not hashed gets no document, and neither does a URL the
  // catalogue does not know.
  EXPECT_FALSE(web::metalink(in, "/download/A/jammy/server/pending.img.xz", pieces).has_value());
  EXPECT_FALSE(web::metalink(in, "/download/A/jammy/server/none.img.xz", pieces).has_value());
}

TEST_F(DocumentsTest, LatestIsTheFirstBelowTheDirectoryInTheCatalogueOrder) {
  // The fixture's list of board A is in the order it was written; the first
  // image below a directory is the latest, whatever the files' times say.
  EXPECT_EQ(web::latestImage(in, "A/jammy/server"), "/download/A/jammy/server/old.img.xz");
  EXPECT_EQ(web::latestImage(in, "B" + kHostile + "/jammy/server"),
            "/download/B" + kHostile + "/jammy/server/" + kHostile + ".img.xz");
  // The directory has to match up to a slash: "A/jammy/serv" is a prefix of the URL's text but not
  // one of its directories.
  EXPECT_FALSE(web::latestImage(in, "A/jammy/serv").has_value());  // a prefix of a name is not the directory
  EXPECT_FALSE(web::latestImage(in, "A/noble/server").has_value());
}

TEST(LatestImage, FollowsTheNamesNotTheModificationTimes) {
  // Versioned names sorted as the scan sorts them; the older release was
  // touched last (a re-upload), which must not make it the latest.
  std::vector<catalogue::FileInfo> files = {info("C", "server", "image-9.img.xz"), info("C", "server", "image-10.img.xz"),
                                            info("C", "server/beta", "image-11.img.xz")};
  // The indexes refer to the order in which the list was written, so the times must be set before
  // the sort. image-9 gets the later time, 500,000 hours against 400,000.
  files[0].ModTime = std::chrono::system_clock::time_point(std::chrono::hours(500'000));
  files[1].ModTime = std::chrono::system_clock::time_point(std::chrono::hours(400'000));
  std::sort(files.begin(), files.end(), catalogue::catalogueOrder);
  auto images = std::make_shared<catalogue::BoardMap>();
  (*images)["C"] = files;
  // The digest map is empty: finding the latest image needs only the catalogue.
  const web::DocumentInput in{images, std::make_shared<digest::DigestMap>(), "http://127.0.0.1"};
  EXPECT_EQ(web::latestImage(in, "C/jammy/server"), "/download/C/jammy/server/beta/image-11.img.xz");  // deeper ones count
  EXPECT_EQ(web::latestImage(in, "C/jammy/server/beta"), "/download/C/jammy/server/beta/image-11.img.xz");
  // The input shares this map, so erasing here changes what the next call sees.
  std::erase_if((*images)["C"], [](const catalogue::FileInfo& f) { return f.FileName() == "image-11.img.xz"; });
  // Numbers in names compare by value: 10 comes before 9 in the newest-first order, although "9"
  // is the greater character.
  EXPECT_EQ(web::latestImage(in, "C/jammy/server"), "/download/C/jammy/server/image-10.img.xz");
}

}  // namespace

namespace {

// Sixty images go in and the feed must keep the fifty with the latest times, newest first.
TEST(AtomFeed, KeepsTheFiftyNewest) {
  auto images = std::make_shared<catalogue::BoardMap>();
  auto digests = std::make_shared<digest::DigestMap>();
  auto& list = (*images)["A"];
  for (int i = 0; i < 60; ++i) {
    // Times out of order with the list, as a tree gives them.
    const std::int64_t t = 1'700'000'000'000'000'000 + static_cast<std::int64_t>((i * 37) % 60) * 1'000'000'000;
    list.push_back(info("A", "server", "i" + std::to_string(i) + ".img.xz"));
    (*digests)[std::string(list.back().DownloadURL())] = {100, t, "", std::nullopt};
  }
  const std::string feed = web::atomFeed({images, digests, "http://h"});
  std::vector<std::string> updated;
  for (std::size_t at = 0; (at = feed.find("<entry>", at)) != std::string::npos; ++at) {
    // Searching from the entry's start skips the feed's own time. The 9 is the length of the tag,
    // and a time such as 2023-11-14T22:13:20Z has 20 characters.
    const std::size_t u = feed.find("<updated>", at) + 9;
    updated.push_back(feed.substr(u, 20));
  }
  ASSERT_EQ(updated.size(), web::kFeedEntries);
  // Going backwards the times must rise, which means newest first. The texts share one UTC format,
  // so comparing them as strings compares the times.
  EXPECT_TRUE(std::is_sorted(updated.rbegin(), updated.rend()));
  // The offsets kept run from 59 down to 10 seconds, which makes fifty entries.
  EXPECT_EQ(updated.front(), web::rfc3339(1'700'000'059'000'000'000));
  EXPECT_EQ(updated.back(), web::rfc3339(1'700'000'010'000'000'000));  // the ten oldest are left out
}

}  // namespace
