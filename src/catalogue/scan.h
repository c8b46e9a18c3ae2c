// The catalogue scan: walks the image tree and publishes a new snapshot.
//
//   catalogue::refreshImageList();   // logs its start, then its failure or its completion
//
// Below the image root the tree is board/codename/variant/.../name.img.xz. Each
// image becomes one FileInfo: labels from the first three components, the
// checksum from name.img.xz.md5sum, the count from the store, size and
// modification time from the file's status. The new board map is built
// privately, each board's list sorted by Release, then Variant (byte-wise),
// then FileName descending in natural order, then DownloadURL, and published
// whole; a walk error publishes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/app_state.h"
#include "catalogue/walk.h"

namespace catalogue {

// Looks up the download count of a DownloadURL: the count (0 without a row) or
// an error text. A scan calls it from several threads at once.
using CountLookup = std::function<std::expected<std::int64_t, std::string>(std::string_view)>;

// Runs one complete scan of `root` into `state`, logging its start, its failure
// or its completion. Never fatal. May run on several threads at once. The
// sidecars and counts of the images found are read on a few threads while the
// walk goes on, so lookup failures are logged in no particular order.
// `beforeListing`, when given, is called for each directory before the walk
// lists it (the change watcher watches it there).
void refreshImageList(AppState& state, const std::string& root, const CountLookup& lookup,
                      const DirectoryHook& beforeListing = nullptr);

// The same with appState, shell::imageRootPath and the store's lookup.
void refreshImageList(const DirectoryHook& beforeListing = nullptr);

// The order of images within a board: Release, then Variant (both byte-wise),
// then FileName descending in natural order, then DownloadURL ascending, so
// that "v10" lists before "v9" and the order never depends on the walk.
[[nodiscard]] bool catalogueOrder(const FileInfo& a, const FileInfo& b);

// Natural order of texts: runs of ASCII digits compare as the numbers they
// write, everything else byte-wise. Negative, zero or positive. Texts that are
// equal as numbers but not as bytes ("07", "7") are told apart byte-wise, so
// only equal texts compare as 0.
[[nodiscard]] int naturalCompare(std::string_view a, std::string_view b);

// "focal" -> "20.04", "jammy" -> "22.04", "noble" -> "24.04", else unchanged.
[[nodiscard]] std::string parseVersion(std::string_view release);

// The checksum of an image: the first white-space-separated field of the file
// at `sidecarPath`, or "N/A" when it cannot be read or holds no field.
[[nodiscard]] std::string readChecksum(const std::string& sidecarPath);

// Board label: the first "qubrix" (only) becomes "QUBRIX-", then toUpper.
[[nodiscard]] std::string boardLabel(std::string_view part);

// "Ubuntu <parseVersion(codename)> (<toTitle(codename)>)".
[[nodiscard]] std::string releaseLabel(std::string_view codename);

// Every "-" becomes a space, then toTitle.
[[nodiscard]] std::string variantLabel(std::string_view part);

// The first field of `content` split at runs of white space: ASCII white space
// for pure-ASCII content, Unicode white space as well otherwise. nullopt when
// there is none. The field's bytes are returned as they stand.
[[nodiscard]] std::optional<std::string_view> firstField(std::string_view content);

// Unicode simple upper-casing; invalid UTF-8 bytes become U+FFFD.
[[nodiscard]] std::string toUpper(std::string_view text);

// Title-casing: a character after a separator (or first) gets its title case.
[[nodiscard]] std::string toTitle(std::string_view text);

}  // namespace catalogue
