// The catalogue as documents for programs: a JSON listing, the flashing
// tools' os_list, an Atom feed of new images and a Metalink per image; and the
// choice behind the "latest" links.
//
//   web::DocumentInput in{catalogue::appState.snapshot(), digest::digestState.snapshot(), *base};
//   std::string json = web::imagesJson(in);
//
// Every function is pure: it reads the two immutable snapshots and writes
// text. Absolute URLs are the base URL (see base_url.h) followed by the
// percent-encoded DownloadURL. An image's size and time are those the digester
// last saw; an image it has not looked at yet appears with what is known.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalogue/file_info.h"
#include "digest/digest_state.h"

namespace web {

struct DocumentInput {
  std::shared_ptr<const catalogue::BoardMap> images;
  std::shared_ptr<const digest::DigestMap> digests;
  std::string baseURL;  // "http://host:port", no trailing "/"
};

// How many images the feed lists, newest first.
inline constexpr std::size_t kFeedEntries = 50;

// The whole catalogue: boards in page order, each image with every FileInfo
// field and its size, time, digests (with where each came from), count and URL.
[[nodiscard]] std::string imagesJson(const DocumentInput& in);

// The flashing tools' image list: one category per board whose subitems are
// its images with a known extract digest.
[[nodiscard]] std::string osListJson(const DocumentInput& in);

// Atom 1.0 (RFC 4287): the kFeedEntries newest images by modification time.
[[nodiscard]] std::string atomFeed(const DocumentInput& in);

// Metalink 4 (RFC 5854) for the image whose DownloadURL is `downloadURL`;
// nullopt when there is no such image or its digests are not known.
// `pieces` are the piece digests of the image's computed digest (as
// digest::DigestState::pieces gives them).
[[nodiscard]] std::optional<std::string> metalink(const DocumentInput& in, std::string_view downloadURL,
                                                  std::span<const digest::Sha256Digest> pieces);

// The DownloadURL of the newest image (by modification time, then the greater
// DownloadURL) whose DownloadURL lies below "/download/" + `directory` + "/";
// nullopt when there is none.
[[nodiscard]] std::optional<std::string> latestImage(const DocumentInput& in, std::string_view directory);

// base + the percent-encoded DownloadURL.
[[nodiscard]] std::string absoluteURL(std::string_view baseURL, std::string_view downloadURL);

// RFC 3339 in UTC with whole seconds, "2024-05-01T12:00:00Z".
[[nodiscard]] std::string rfc3339(std::int64_t nanosSinceEpoch);

}  // namespace web
