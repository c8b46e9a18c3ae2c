// Whether a path can be a key of the PostgreSQL store. A server's text holds
// no NUL byte and only valid UTF-8 (the client encoding the store sets); a
// path that is neither would be cut short at the NUL (counting another path)
// or make the server fail the whole commit that carries it, so the store
// refuses such a path alone, before it reaches the server.
//
//   store::checkServerText("/download/a.img.xz")   // ok
//   store::checkServerText("/download/\xFF")       // "the path is not valid UTF-8 text"
#pragma once

#include <expected>
#include <string_view>

#include "store/store.h"

namespace store {

// Valid UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing
// past U+10FFFF; and no NUL byte.
[[nodiscard]] std::expected<void, Error> checkServerText(std::string_view text);

}  // namespace store
