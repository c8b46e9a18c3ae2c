// Conditional requests (RFC 7232) for a resource that has a modification time
// and no entity tag.
//
//   auto modified = web::modTimeOf(st.st_mtim);
//   switch (web::evaluatePreconditions(request, modified)) {
//     case Precondition::notModified: ... 304
//     case Precondition::failed: ...      412
//     case Precondition::proceed: ...
//   }
//   bool useRange = web::rangeHonoured(request, modified);
//
// No entity tag is ever produced here, so a listed tag never matches: only "*"
// and dates take effect.
#pragma once

#include <ctime>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/request.h"

namespace web {

// A modification time in whole seconds since the Unix epoch; nullopt for a
// time that carries no information (the zero time of year 1, or exactly the
// epoch), which gets no "Last-Modified" and takes no part in date comparisons.
using ModTime = std::optional<std::int64_t>;

[[nodiscard]] ModTime modTimeOf(const struct timespec& mtime);

// Reads an HTTP-date in any of the three forms of RFC 7231 section 7.1.1.1:
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
// Gives seconds since the epoch, or nullopt for anything else. A two-digit
// year that would lie more than 50 years after `currentYear` is taken from the
// century before.
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text, int currentYear);
// The same, with the current year of the clock.
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text);

enum class Precondition {
  proceed,      // serve the representation
  notModified,  // 304
  failed,       // 412
};

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in the
// order of RFC 7232 section 6. An empty field, or a date that cannot be read,
// counts as absent.
[[nodiscard]] Precondition evaluatePreconditions(const http::Request& request, ModTime modified);

// If-Modified-Since alone, as a directory listing answers it: true when a GET
// or HEAD should get a 304.
[[nodiscard]] bool listingNotModified(const http::Request& request, ModTime modified);

// Whether a present "Range" is to be honoured in the light of If-Range
// (RFC 7233 section 3.2): always, unless a GET or HEAD carries an If-Range that
// is not a date equal, in whole seconds, to `modified`.
[[nodiscard]] bool rangeHonoured(const http::Request& request, ModTime modified);

}  // namespace web
