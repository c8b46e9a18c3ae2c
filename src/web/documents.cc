/*
 * Turns one catalogue snapshot and one digest snapshot into the text of a JSON listing, an
 * os_list, an Atom feed or a Metalink. Each builder walks the images, looks up what the digester
 * knows by DownloadURL, and appends to a single output string, through the JSON writer or the XML
 * helpers. Helper results hold pointers and views into the two snapshots, so the input has to
 * outlive them. No state is kept between calls.
 */
#include "web/documents.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <vector>

#include "digest/sha256.h"
#include "http/url.h"
#include "web/document_text.h"
#include "web/page_data.h"

namespace web {
namespace {

// The Checksum() text that stands for "no MD5": the listing turns it into null and the feed leaves
// the MD5 out.
constexpr std::string_view kNoChecksum = "N/A";
// A 32x32 PNG of a circuit board, the icon of every os_list entry. Inline, so
// that the list needs no second request and works offline.
constexpr std::string_view kIconURL =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAARElEQVR42mNgGAWjYBQgAaXukP/0wEPDAc/22VCdPbRCYFA6QEPDgCg86oBRB4w6YNQBw9cBo9XxaHVMcweMglEwIgEArm/p/FIL1C0AAAAASUVORK5CYII=";

using Board = std::pair<std::string_view, const std::vector<catalogue::FileInfo>*>;

// The boards in page order: labels byte-wise ascending.
std::vector<Board> boardsInOrder(const catalogue::BoardMap& images) {
  // Holds views of the map's keys and pointers to its vectors, not copies, so the result is usable
  // only while the map lives.
  std::vector<Board> boards;
  boards.reserve(images.size());
  for (const auto& [board, files] : images) boards.emplace_back(board, &files);
  std::sort(boards.begin(), boards.end(), [](const Board& a, const Board& b) { return a.first < b.first; });
  return boards;
}

// Null means either that there is no digest snapshot at all or that this image has no entry in it;
// callers treat both alike. The pointer leads into the map that `in.digests` keeps alive.
const digest::ImageFacts* factsOf(const DocumentInput& in, const catalogue::FileInfo& info) {
  if (!in.digests) return nullptr;
  auto it = in.digests->find(info.DownloadURL());
  return it == in.digests->end() ? nullptr : &it->second;
}

// A small JSON writer: members separated by commas, strings escaped.
class Json {
 public:
  explicit Json(std::string& out) : out_(out) {}
  // The bracket counts as a value of the enclosing container, so the comma comes first; only then
  // does the flag restart for the new container's own members.
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    first_ = true;
  }
  // One flag is enough without a stack of levels: whatever was just closed is itself a member of
  // its parent, so the parent's next member needs a comma. Brackets are not checked for matching;
  // the caller pairs them.
  void close(char bracket) {
    out_.push_back(bracket);
    first_ = false;
  }
  void key(std::string_view name) {
    separate();
    appendJsonString(out_, name);
    out_.push_back(':');
    first_ = true;  // the value follows without a comma
  }
  void string(std::string_view text) {
    separate();
    appendJsonString(out_, text);
  }
  void number(std::int64_t value) {
    separate();
    out_ += std::to_string(value);
  }
  void boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
  }
  void null() {
    separate();
    out_ += "null";
  }
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, std::int64_t value) {
    key(name);
    number(value);
  }
  // Empty text means "not known" and is written as null, so the key is present in either case.
  void optionalMember(std::string_view name, std::string_view text) {
    key(name);
    if (text.empty()) {
      null();
    } else {
      string(text);
    }
  }

 private:
  // Every key and value passes through here. For {"a":1,"b":2}: after "{" the flag is true, so "a"
  // gets no comma; key() sets it again, so 1 gets none; 1 leaves it false, so "b" is preceded by
  // one.
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

// The first ten characters are the date: "2024-05-01T12:00:00Z" gives "2024-05-01", the day in
// UTC.
std::string dateOnly(std::int64_t nanos) { return rfc3339(nanos).substr(0, 10); }

// An image with its size and time: the digester's, which it keeps current
// between scans, else the scan's.
struct Dated {
  const catalogue::FileInfo* info;
  const digest::ImageFacts* facts;  // null when the digester has not seen it
  std::int64_t size;
  std::int64_t modTime;  // nanoseconds since the epoch
};

// The scan's modification time of an image, in nanoseconds since the epoch.
std::int64_t scannedModTime(const catalogue::FileInfo& info) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(info.ModTime.time_since_epoch()).count();
}

// Size and time are taken from the same source, never one from each, so the pair describes one
// state of the file.
Dated dated(const DocumentInput& in, const catalogue::FileInfo& info) {
  const digest::ImageFacts* facts = factsOf(in, info);
  if (facts != nullptr) return {&info, facts, facts->size(), facts->modTime()};
  return {&info, nullptr, info.Size, scannedModTime(info)};
}

// The URL breaks ties because std::sort does not keep equal elements in order; without it, images
// sharing a time could change places between calls, and with them the cut at the feed's limit.
bool newerFirst(const Dated& a, const Dated& b) {
  if (a.modTime != b.modTime) return a.modTime > b.modTime;
  return a.info->DownloadURL() > b.info->DownloadURL();
}

// Every image, newest first.
std::vector<Dated> datedImages(const DocumentInput& in) {
  std::vector<Dated> all;
  for (const auto& [board, files] : *in.images) {
    for (const catalogue::FileInfo& info : files) all.push_back(dated(in, info));
  }
  std::sort(all.begin(), all.end(), newerFirst);
  return all;
}

// A name-based UUID (RFC 9562, version 8) for one version of one file, so
// that a feed entry keeps its id for as long as the file stays as it is.
std::string entryId(const Dated& image) {
  // The newlines keep the fields apart: size 12 with time 3 and size 1 with time 23 would
  // otherwise hash the same text. A change of URL, size or time gives a new id.
  const digest::Sha256Digest d = digest::sha256Of(std::string(image.info->DownloadURL()) + "\n" + std::to_string(image.size) + "\n" +
                                                  std::to_string(image.modTime));
  std::string hex = digest::toHex(d).substr(0, 32);
  // Index 12 opens the third group, where a UUID carries its version digit.
  hex[12] = '8';
  static constexpr char kVariant[] = "89ab";
  // Index 16 opens the fourth group and must be one of 8, 9, a or b, the variant bits 10. It
  // replaces the high digit of byte 8, chosen by that byte's two lowest bits: 0x5e & 3 is 2, so
  // "5e" becomes "ae".
  hex[16] = kVariant[d[8] & 0x3];
  return "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Only the text is escaped; the name goes in as it stands, so it must already be a valid element
// name.
void xmlElement(std::string& out, std::string_view name, std::string_view text) {
  out += "<";
  out += name;
  out += ">";
  appendXmlText(out, text);
  out += "</";
  out += name;
  out += ">";
}

}  // namespace

// Nothing is put between the two parts, so the slash after the host has to come from downloadURL.
// The base is used unescaped.
std::string absoluteURL(std::string_view baseURL, std::string_view downloadURL) {
  return std::string(baseURL) + http::escapePath(downloadURL);
}

std::string rfc3339(std::int64_t nanosSinceEpoch) {
  std::time_t seconds = static_cast<std::time_t>(nanosSinceEpoch / 1'000'000'000);
  // Division truncates toward zero, so times before 1970 are moved down to the second they fall
  // in: -1 ns divides to 0 and becomes -1, shown as 1969-12-31T23:59:59Z. An exact -1,000,000,000
  // stays at -1.
  if (nanosSinceEpoch < 0 && nanosSinceEpoch % 1'000'000'000 != 0) --seconds;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string imagesJson(const DocumentInput& in) {
  std::string out;
  Json j(out);
  j.open('{');
  j.key("boards");
  j.open('[');
  for (const auto& [board, files] : boardsInOrder(*in.images)) {
    j.open('{');
    j.member("board", board);
    j.key("images");
    j.open('[');
    for (const catalogue::FileInfo& info : *files) {
      // Both sources end up in the object: "Size" and "ModTime" are the scan's values, "size" and
      // "modified" those chosen by dated(). They differ when the file changed after the scan and
      // the digester has noticed.
      const Dated image = dated(in, info);
      const digest::ImageFacts* facts = image.facts;
      const digest::FileDigest* computed = facts != nullptr ? facts->computed() : nullptr;
      const std::string md5 = info.Checksum();
      j.open('{');
      j.member("Board", info.Board());
      j.member("Release", info.Release());
      j.member("Variant", info.Variant());
      j.member("DownloadURL", info.DownloadURL());
      j.member("FileName", info.FileName());
      j.member("Checksum", md5);
      j.member("Count", info.Count);
      j.member("SHA256", info.SHA256());
      j.member("Size", info.Size);
      j.member("ModTime", rfc3339(scannedModTime(info)));
      j.member("size", image.size);
      j.member("modified", rfc3339(image.modTime));
      // "Checksum" keeps the placeholder text as it is, while "md5" and "md5_source" become null
      // for it.
      const bool hasMd5 = md5 != kNoChecksum;
      j.optionalMember("md5", hasMd5 ? std::string_view(md5) : std::string_view());
      j.optionalMember("md5_source", hasMd5 ? "sidecar" : "");
      // Stays empty without a computed digest, which makes "sha256_computed" null. It is a named
      // local because "sha256" below may be a view of it.
      const std::string computedHex = computed != nullptr ? digest::toHex(computed->sha256) : std::string();
      // A sidecar's SHA-256 takes precedence over the computed one, and "sha256_source" says which
      // was used. The computed value still appears under its own key, so a reader can compare them
      // when "sha256_mismatch" is true.
      const bool published = facts != nullptr && !facts->sidecarSha256().empty();
      j.optionalMember("sha256", published ? facts->sidecarSha256() : std::string_view(computedHex));
      j.optionalMember("sha256_source", published ? "sidecar" : computed != nullptr ? "computed" : "");
      j.optionalMember("sha256_computed", computedHex);
      j.key("sha256_mismatch");
      j.boolean(facts != nullptr && facts->mismatch());
      j.key("extract_size");
      computed != nullptr && computed->extractSize ? j.number(*computed->extractSize) : j.null();
      j.optionalMember("extract_sha256", computed != nullptr && computed->extractSha256
                                             ? digest::toHex(*computed->extractSha256)
                                             : std::string());
      j.member("url", absoluteURL(in.baseURL, info.DownloadURL()));
      j.close('}');
    }
    j.close(']');
    j.close('}');
  }
  j.close(']');
  j.close('}');
  out.push_back('\n');
  return out;
}

std::string osListJson(const DocumentInput& in) {
  std::string out;
  Json j(out);
  j.open('{');
  j.key("os_list");
  j.open('[');
  for (const auto& [board, files] : boardsInOrder(*in.images)) {
    j.open('{');
    j.member("name", board);
    j.member("description", std::string(board) + " 보드용 OS 이미지");
    j.member("icon", kIconURL);
    j.key("subitems");
    j.open('[');
    for (const catalogue::FileInfo& info : *files) {
      // Size, date and hashes below all come from the computed digest rather than from dated(), so
      // they describe the very bytes that were hashed. A board whose images are all skipped still
      // appears, with empty subitems.
      const digest::ImageFacts* facts = factsOf(in, info);
      const digest::FileDigest* d = facts != nullptr ? facts->computed() : nullptr;
      // A tool refuses an image whose extract digest is wrong, so none is
      // listed before it is known.
      if (d == nullptr || !d->extractSize || !d->extractSha256) continue;
      j.open('{');
      j.member("name", info.Release() + " " + info.Variant());
      j.member("description", info.FileName());
      j.member("icon", kIconURL);
      j.member("url", absoluteURL(in.baseURL, info.DownloadURL()));
      j.member("extract_size", *d->extractSize);
      j.member("extract_sha256", digest::toHex(*d->extractSha256));
      j.member("image_download_size", d->size);
      j.member("image_download_sha256", digest::toHex(d->sha256));
      j.member("release_date", dateOnly(d->modTime));
      j.close('}');
    }
    j.close(']');
    j.close('}');
  }
  j.close(']');
  j.close('}');
  out.push_back('\n');
  return out;
}

std::string atomFeed(const DocumentInput& in) {
  std::vector<Dated> dated = datedImages(in);
  // The cut must follow the sort, so that the oldest images are the ones dropped.
  if (dated.size() > kFeedEntries) dated.resize(kFeedEntries);
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  const std::string self = in.baseURL + "/feed.atom";
  out += "<id>";
  appendXmlText(out, self);
  out += "</id>\n";
  xmlElement(out, "title", kPageTitle);
  out += "\n";
  // The front is the newest entry, so its time is the feed's. An empty catalogue gives
  // 1970-01-01T00:00:00Z, as Atom requires the element even then.
  xmlElement(out, "updated", rfc3339(dated.empty() ? 0 : dated.front().modTime));
  out += "\n<link rel=\"self\" type=\"application/atom+xml\" href=\"";
  appendXmlText(out, self);
  out += "\"/>\n<link rel=\"alternate\" type=\"text/html\" href=\"";
  appendXmlText(out, in.baseURL + "/");
  out += "\"/>\n<author><name>";
  appendXmlText(out, kPageTitle);
  out += "</name></author>\n";
  for (const Dated& entry : dated) {
    const catalogue::FileInfo& info = *entry.info;
    const std::string url = absoluteURL(in.baseURL, info.DownloadURL());
    out += "<entry>\n";
    xmlElement(out, "id", entryId(entry));
    out += "\n";
    xmlElement(out, "title", info.Board() + " " + info.Release() + " " + info.Variant() + ": " + std::string(info.FileName()));
    out += "\n";
    xmlElement(out, "updated", rfc3339(entry.modTime));
    out += "\n<link rel=\"alternate\" href=\"";
    appendXmlText(out, url);
    out += "\"/>\n<link rel=\"enclosure\" type=\"application/x-xz\" length=\"" + std::to_string(entry.size) +
           "\" href=\"";
    appendXmlText(out, url);
    out += "\"/>\n<category term=\"";
    appendXmlText(out, info.Board());
    out += "\"/>\n";
    std::string summary = "크기 " + std::to_string(entry.size) + " 바이트";
    const std::string md5 = info.Checksum();
    if (md5 != kNoChecksum) summary += ", MD5 " + md5;
    // The scan's SHA-256 serves only while the digester has no facts for the image; an empty value
    // leaves the part out of the summary.
    const std::string sha = entry.facts != nullptr ? entry.facts->shownSha256() : info.SHA256();
    if (!sha.empty()) summary += ", SHA-256 " + sha;
    if (entry.facts != nullptr && entry.facts->computed() && entry.facts->computed()->extractSha256) {
      summary += ", 압축 해제 " + std::to_string(*entry.facts->computed()->extractSize) + " 바이트, SHA-256 " +
                 digest::toHex(*entry.facts->computed()->extractSha256);
    }
    out += "<summary type=\"text\">";
    appendXmlText(out, summary);
    out += "</summary>\n</entry>\n";
  }
  out += "</feed>\n";
  return out;
}

std::optional<std::string> metalink(const DocumentInput& in, std::string_view downloadURL,
                                    std::span<const digest::Sha256Digest> pieces) {
  for (const auto& [board, files] : *in.images) {
    for (const catalogue::FileInfo& info : files) {
      if (info.DownloadURL() != downloadURL) continue;
      const digest::ImageFacts* facts = factsOf(in, info);
      // The image was found but has no computed digest yet, so the search ends here with the same
      // answer as for an unknown URL.
      if (facts == nullptr || !facts->computed()) return std::nullopt;
      const digest::FileDigest& d = *facts->computed();
      std::string out =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n";
      xmlElement(out, "published", rfc3339(d.modTime));
      out += "\n<file name=\"";
      appendXmlText(out, info.FileName());
      out += "\">\n";
      xmlElement(out, "size", std::to_string(d.size));
      out += "\n<hash type=\"sha-256\">" + digest::toHex(d.sha256) + "</hash>\n";
      out += "<pieces length=\"" + std::to_string(digest::kPieceSize) + "\" type=\"sha-256\">\n";
      // The order is kept as given, since a client matches the n-th hash with the n-th piece of
      // the file.
      for (const digest::Sha256Digest& piece : pieces) out += "<hash>" + digest::toHex(piece) + "</hash>\n";
      out += "</pieces>\n<url priority=\"1\">";
      appendXmlText(out, absoluteURL(in.baseURL, info.DownloadURL()));
      out += "</url>\n</file>\n</metalink>\n";
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> latestImage(const DocumentInput& in, std::string_view directory) {
  // The catalogue's own order puts the newest image of a variant first (file
  // names descending, digit runs as numbers), so the first image below the
  // directory is the one the page lists on top; a file touched or copied
  // again later does not take its place.
  const std::string prefix = "/download/" + std::string(directory) + "/";
  for (const auto& [board, files] : *in.images) {
    for (const catalogue::FileInfo& info : files) {
      // The slash that ends the prefix keeps whole directory names apart: "a" matches
      // "/download/a/x" and "/download/a/b/x", but not "/download/ab/x".
      if (info.DownloadURL().starts_with(prefix)) return std::string(info.DownloadURL());
    }
  }
  return std::nullopt;
}

}  // namespace web
