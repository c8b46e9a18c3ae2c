// Digests and the documents for programs through the real binary, checked by
// real clients: aria2c verifying pieces from the Metalink, sha256sum against
// Repr-Digest, Python computing the os_list digests on its own, feedparser
// reading the feed, and a hostile file name through every document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <functional>
#include <random>
#include <thread>

#include "support/process.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string kImagePath = "qubrixa7/jammy/server/qubrix-a7-jammy.img.xz";
// Quotes, markup, the CDATA end, a control character and invalid UTF-8, all
// of which a file name may hold.
const std::string kHostileName = "h\"<&]]>\x01\xff'.img.xz";
const std::string kHostileEscaped = "h%22%3C&%5D%5D%3E%01%FF%27.img.xz";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 90s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

class DigestE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Random bytes with long runs of zeros, as disk images have: several
    // pieces compressed, more than that decompressed.
    std::mt19937 random(11);
    std::string raw;
    for (int block = 0; block < 24; ++block) {
      std::string part(512 * 1024, '\0');
      if (block % 2 == 0) {
        for (char& c : part) c = static_cast<char>(random());
      }
      raw += part;
    }
    writeFile(dir_ / "raw.img", raw);
    makeDirs(dir_ / "images/qubrixa7/jammy/server");
    ASSERT_EQ(runCommand("xz -0 -c " + quoted(dir_ / "raw.img") + " > " + quoted(image())).status, 0);
    makeDirs(dir_ / "images/qubrixb3/noble/desktop");
    ASSERT_EQ(runCommand("printf 'small' | xz -c > " + quoted(dir_ / "small.xz")).status, 0);
    ASSERT_EQ(::rename((dir_ / "small.xz").c_str(), (dir_ / ("images/qubrixb3/noble/desktop/" + kHostileName)).c_str()), 0);
    makeDirs(dir_ / "templates");
    writeFile(dir_ / "templates/index.html", "{{range .Boards}}{{range index $.Images .}}{{.SHA256}}\n{{end}}{{end}}");
  }

  std::string image() const { return dir_ / ("images/" + kImagePath); }

  ServerProcess start() {
    return ServerProcess::startServing(dir_.path(),
                                       {"-imageDir", "images", "-templateDir", "templates", "-dbFile", "db"});
  }

  std::string base(const ServerProcess& s) const { return "http://127.0.0.1:" + std::to_string(s.port()); }
  // What the documents say for the "Host: localhost" that request() sends.
  const std::string kLocal = "http://localhost";

  std::string sha256sum(const std::string& command) const {
    return runCommand(command + " | sha256sum").output.substr(0, 64);
  }

  // Waits until the server has computed the digests of the current file.
  void waitForDigests(const ServerProcess& s, const std::string& wantSha) {
    ASSERT_TRUE(eventually([&] {
      auto r = request(s.port(), "GET", "/metalink/" + kImagePath + ".meta4");
      return r.status == 200 && r.body.find(wantSha) != std::string::npos;
    })) << s.log();
  }

  // Runs a Python script with the document body as its first argument.
  std::string python(const std::string& body, const std::string& script) {
    writeFile(dir_ / "doc", body);
    writeFile(dir_ / "check.py", script);
    auto r = runCommand("/usr/bin/python3 " + quoted(dir_ / "check.py") + " " + quoted(dir_ / "doc") + " " +
                        quoted(dir_.path()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  TempDir dir_;
};

TEST_F(DigestE2E, ClientsVerifyWhatIsServed) {
  ServerProcess server = start();
  const std::string fileSha = sha256sum("cat " + quoted(image()));
  waitForDigests(server, fileSha);

  // Repr-Digest is the whole file's digest on 200 and 206 alike, with the Metalink beside it.
  const std::string b64 = runCommand("sha256sum " + quoted(image()) + " | cut -c1-64 | xxd -r -p | base64").output;
  const std::string want = "sha-256=:" + b64.substr(0, b64.size() - 1) + ":";
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"Range: bytes=100-199"}}) {
    auto r = request(server.port(), "HEAD", "/download/" + kImagePath, extra);
    EXPECT_EQ(r.status, extra.empty() ? 200 : 206);
    EXPECT_EQ(r.header("Repr-Digest"), want);
    EXPECT_EQ(r.header("Link"), "</metalink/" + kImagePath + ".meta4>; rel=describedby; type=\"application/metalink4+xml\"");
  }

  // aria2c downloads through the Metalink, checking every piece and the whole.
  ASSERT_EQ(runCommand("curl -sf -o " + quoted(dir_ / "a.meta4") + " " + base(server) + "/metalink/" + kImagePath + ".meta4").status, 0);
  auto fetched = runCommand("cd " + quoted(dir_.path()) + " && mkdir -p got && aria2c --check-integrity=true "
                            "--allow-overwrite=true --auto-file-renaming=false -d got -M a.meta4 2>&1");
  ASSERT_EQ(fetched.status, 0) << fetched.output;
  EXPECT_EQ(runCommand("cmp " + quoted(image()) + " " + quoted(dir_ / "got/qubrix-a7-jammy.img.xz")).status, 0);

  // One byte changed in place after digesting: the old Metalink's checks fail.
  ASSERT_EQ(runCommand("printf 'Z' | dd of=" + quoted(image()) + " bs=1 seek=5000000 conv=notrunc status=none").status, 0);
  auto broken = runCommand("cd " + quoted(dir_.path()) + " && rm -rf got && mkdir got && aria2c --max-tries=1 "
                           "--check-integrity=true -d got -M a.meta4 2>&1");
  EXPECT_NE(broken.status, 0) << broken.output;
  EXPECT_THAT(broken.output, testing::AnyOf(HasSubstr("hecksum"), HasSubstr("validation")));
  // The stale digests are not offered, then recomputed for the new bytes.
  const std::string newSha = sha256sum("cat " + quoted(image()));
  ASSERT_NE(newSha, fileSha);
  waitForDigests(server, newSha);
  EXPECT_EQ(request(server.port(), "GET", "/download/" + kImagePath).header("Repr-Digest").find(want), std::string::npos);
  ASSERT_EQ(runCommand("curl -sf -o " + quoted(dir_ / "b.meta4") + " " + base(server) + "/metalink/" + kImagePath + ".meta4").status, 0);
  fetched = runCommand("cd " + quoted(dir_.path()) + " && rm -rf got && mkdir got && aria2c --check-integrity=true "
                       "-d got -M b.meta4 2>&1");
  EXPECT_EQ(fetched.status, 0) << fetched.output;
  EXPECT_EQ(runCommand("cmp " + quoted(image()) + " " + quoted(dir_ / "got/qubrix-a7-jammy.img.xz")).status, 0);

  // A latest link leads to the same file, and the download is counted.
  auto latest = request(server.port(), "GET", "/latest/qubrixa7/jammy/server");
  EXPECT_EQ(latest.status, 302);
  EXPECT_EQ(latest.header("Location"), kLocal + "/download/" + kImagePath);
  EXPECT_EQ(request(server.port(), "GET", "/latest/qubrixa7/jammy/desktop").status, 404);
  const std::string countSQL = "SELECT count FROM downloads WHERE path = '/download/" + kImagePath + "'";
  const std::string before = runCommand("sqlite3 " + quoted(dir_ / "db") + " \"" + countSQL + "\"").output;
  EXPECT_EQ(runCommand("curl -sfL " + base(server) + "/latest/qubrixa7/jammy/server/ | cmp - " + quoted(image())).status, 0);
  // The redirect itself is not counted; the download it leads to is.
  EXPECT_EQ(std::stoll(runCommand("sqlite3 " + quoted(dir_ / "db") + " \"" + countSQL + "\"").output),
            std::stoll(before.empty() ? "0" : before) + 1);
}

// The pieces are read from the database for a Metalink: after a restart the
// document is the same to the byte, and when the database file is replaced
// it stays the same while the image is hashed again to put its row back.
TEST_F(DigestE2E, TheMetalinkOutlivesARestartAndANewDatabaseFile) {
  const std::string target = "/metalink/" + kImagePath + ".meta4";
  const std::string hostile = "/metalink/qubrixb3/noble/desktop/" + kHostileEscaped + ".meta4";
  const std::string fileSha = sha256sum("cat " + quoted(image()));
  std::string first;
  std::string firstHostile;
  {
    ServerProcess server = start();
    waitForDigests(server, fileSha);
    ASSERT_TRUE(eventually([&] { return request(server.port(), "GET", hostile).status == 200; }));
    first = request(server.port(), "GET", target).body;
    firstHostile = request(server.port(), "GET", hostile).body;
  }
  ASSERT_NE(first.find("<pieces length=\"4194304\""), std::string::npos);
  ServerProcess server = start();
  waitForDigests(server, fileSha);
  EXPECT_EQ(request(server.port(), "GET", target).body, first);

  ASSERT_EQ(::unlink((dir_ / "db").c_str()), 0);
  EXPECT_EQ(request(server.port(), "GET", target).body, first);
  EXPECT_EQ(request(server.port(), "GET", hostile).body, firstHostile);
  // The new file gets the row back.
  const std::string rows = "sqlite3 " + quoted(dir_ / "db") + " \"SELECT count(*) FROM digests WHERE path LIKE '%noble%'\"";
  ASSERT_TRUE(eventually([&] { return runCommand(rows).output == "1\n"; })) << server.log();
  EXPECT_THAT(request(server.port(), "GET", "/").body, HasSubstr(fileSha));
}

TEST_F(DigestE2E, OsListFieldByFieldAgainstIndependentDigests) {
  ServerProcess server = start();
  waitForDigests(server, sha256sum("cat " + quoted(image())));
  ASSERT_TRUE(eventually([&] {
    return request(server.port(), "GET", "/api/os_list.json").body.find("h\\\"<&]]>") != std::string::npos;
  }));
  auto r = parseResponse(exchangeRaw(server.port(), "GET /api/os_list.json HTTP/1.1\r\nHost: mirror.test:8080\r\n"
                                                    "X-Forwarded-Proto: https\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const std::string out = python(r.body, R"(
import datetime, hashlib, json, lzma, os, sys, urllib.parse
doc = json.load(open(sys.argv[1], encoding='utf-8'))
root = os.path.join(sys.argv[2], 'images')
fields = ['name', 'description', 'icon', 'url', 'extract_size', 'extract_sha256', 'image_download_size',
          'image_download_sha256', 'release_date']
assert [c['name'] for c in doc['os_list']] == ['QUBRIX-A7', 'QUBRIX-B3'], doc
for c in doc['os_list']:
    assert set(c) == {'name', 'description', 'icon', 'subitems'}, c.keys()
    assert len(c['subitems']) == 1
    for s in c['subitems']:
        assert sorted(s) == sorted(fields), sorted(s)
        prefix = 'https://mirror.test:8080/download/'
        assert s['url'].startswith(prefix), s['url']
        rel = urllib.parse.unquote_to_bytes(s['url'][len(prefix):])
        path = os.path.join(root.encode(), rel)
        data = open(path, 'rb').read()
        raw = lzma.decompress(data)
        assert s['image_download_size'] == len(data)
        assert s['image_download_sha256'] == hashlib.sha256(data).hexdigest()
        assert s['extract_size'] == len(raw)
        assert s['extract_sha256'] == hashlib.sha256(raw).hexdigest()
        mtime = datetime.datetime.fromtimestamp(os.stat(path).st_mtime, datetime.timezone.utc)
        assert s['release_date'] == mtime.strftime('%Y-%m-%d')
        assert s['icon'].startswith('data:image/png;base64,')
        print(s['name'], s['description'], sep='|')
)");
  EXPECT_EQ(out, "Ubuntu 22.04 (Jammy) Server|qubrix-a7-jammy.img.xz\n"
                 "Ubuntu 24.04 (Noble) Desktop|h\"<&]]>\x01\xEF\xBF\xBD'.img.xz\n");
}

TEST_F(DigestE2E, HostileNameThroughEveryDocument) {
  ServerProcess server = start();
  ASSERT_TRUE(eventually([&] {
    return request(server.port(), "GET", "/metalink/qubrixb3/noble/desktop/" + kHostileEscaped + ".meta4").status == 200;
  }));
  struct Doc {
    std::string target;
    std::string contentType;
    std::string check;  // Python, given the body's path
  };
  const std::string expectURL = kLocal + "/download/qubrixb3/noble/desktop/" + kHostileEscaped;
  const Doc docs[] = {
      {"/api/images.json", "application/json",
       "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n"
       "i=[i for b in d['boards'] for i in b['images'] if i['Board']=='QUBRIX-B3'][0]\n"
       "print(i['FileName'], i['url'], i['sha256_source'], sep='|')\n"},
      {"/api/os_list.json", "application/json",
       "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n"
       "s=d['os_list'][1]['subitems'][0]\nprint(s['description'], s['url'], 'computed', sep='|')\n"},
      {"/feed.atom", "application/atom+xml; charset=utf-8",
       "import feedparser,sys\nf=feedparser.parse(open(sys.argv[1],'rb').read())\nassert not f.bozo, f.bozo_exception\n"
       "e=[e for e in f.entries if 'QUBRIX-B3' in e.title][0]\nprint(e.title.split(': ',1)[1], e.link, 'computed', sep='|')\n"},
      {"/metalink/qubrixb3/noble/desktop/" + kHostileEscaped + ".meta4", "application/metalink4+xml",
       "import sys,xml.etree.ElementTree as ET\nns={'m':'urn:ietf:params:xml:ns:metalink'}\n"
       "f=ET.parse(sys.argv[1]).getroot().find('m:file',ns)\nprint(f.get('name'), f.find('m:url',ns).text, 'computed', sep='|')\n"},
  };
  for (const Doc& doc : docs) {
    SCOPED_TRACE(doc.target);
    auto r = request(server.port(), "GET", doc.target);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), doc.contentType);
    // JSON keeps the control character (escaped); XML cannot carry it.
    const std::string shownName = std::string("h\"<&]]>") + (doc.contentType == "application/json" ? "\x01" : "\xEF\xBF\xBD") +
                                  "\xEF\xBF\xBD'.img.xz";
    EXPECT_EQ(python(r.body, doc.check), shownName + "|" + expectURL + "|computed\n");
  }
  // The Metalink of the hostile name leads aria2c to the right file, saved under a safe name.
  ASSERT_EQ(runCommand("curl -sf -o " + quoted(dir_ / "h.meta4") + " " + quoted(base(server) + "/metalink/qubrixb3/noble/desktop/" + kHostileEscaped + ".meta4")).status, 0);
  auto got = runCommand("cd " + quoted(dir_.path()) + " && mkdir -p h && aria2c --check-integrity=true -d h -M h.meta4 2>&1");
  EXPECT_EQ(got.status, 0) << got.output;
  // Whatever name aria2c gives it, inside the directory it was told to use.
  writeFile(dir_ / "expected.xz", readFile(dir_ / ("images/qubrixb3/noble/desktop/" + kHostileName)));
  auto listed = runCommand("cd " + quoted(dir_.path()) + " && ls h | wc -l && for f in h/*; do cmp \"$f\" expected.xz && echo same; done");
  EXPECT_EQ(listed.output, "1\nsame\n");
}

TEST_F(DigestE2E, ConditionalRequestsAndBadHosts) {
  ServerProcess server = start();
  waitForDigests(server, sha256sum("cat " + quoted(image())));
  ASSERT_TRUE(eventually([&] {
    return request(server.port(), "GET", "/api/images.json").body.find("\"extract_sha256\":null") == std::string::npos;
  }));
  auto first = request(server.port(), "GET", "/api/images.json");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.header("ETag");
  const std::string modified = first.header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{"If-None-Match: " + etag}, 304},
      {{"If-None-Match: \"other\", W/" + etag}, 304},
      {{"If-None-Match: \"other\""}, 200},
      {{"If-Modified-Since: " + modified}, 304},
      {{"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}, 200},
      {{"If-None-Match: \"other\"", "If-Modified-Since: " + modified}, 200},  // the tag decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front());
    auto r = request(server.port(), "GET", "/api/images.json", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("ETag"), etag);
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  // Every document needs a Host it can put into URLs.
  for (const std::string& target : std::vector<std::string>{"/api/images.json", "/api/os_list.json", "/feed.atom", "/latest/qubrixa7/jammy/server",
                                   "/metalink/" + kImagePath + ".meta4"}) {
    SCOPED_TRACE(target);
    auto raw = exchangeRaw(server.port(), "GET " + target + " HTTP/1.1\r\nHost: evil.example/\"><x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parseResponse(raw).status, 400) << raw;
    raw = exchangeRaw(server.port(), "GET " + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parseResponse(raw).status, 400) << raw;
    EXPECT_EQ(request(server.port(), "POST", target).status, 405);
  }
  EXPECT_EQ(request(server.port(), "GET", "/metalink/qubrixa7/jammy/server/none.img.xz.meta4").status, 404);
  EXPECT_EQ(request(server.port(), "GET", "/metalink/" + kImagePath).status, 404);
  // The page template sees the computed digest.
  EXPECT_THAT(request(server.port(), "GET", "/").body, HasSubstr(sha256sum("cat " + quoted(image()))));
}

}  // namespace
