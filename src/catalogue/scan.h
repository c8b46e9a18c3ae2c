// The catalogue scan: walks the image tree and publishes a new snapshot.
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
// an error text.
using CountLookup = std::function<std::expected<std::int64_t, std::string>(std::string_view)>;

// Runs one complete scan of `root` into `state`, logging its start, its failure
// or its completion. Never fatal. May run on several threads at once.
void refreshImageList(AppState& state, const std::string& root, const CountLookup& lookup);

// The same with appState, shell::imageRootPath and the store's lookup.
void refreshImageList();

// "focal" -> "20.04", "jammy" -> "22.04", "noble" -> "24.04", else unchanged.
[[nodiscard]] std::string parseVersion(std::string_view release);

// Unicode simple upper-casing; invalid UTF-8 bytes become U+FFFD.
[[nodiscard]] std::string toUpper(std::string_view text);

// Title-casing: a character after a separator (or first) gets its title case.
[[nodiscard]] std::string toTitle(std::string_view text);

}  // namespace catalogue
