// The data sources that name a PostgreSQL server, and how the log shows them.
//
//   store::isPostgresURI("postgresql://imgserve:secret@db/counts")   // true
//   store::withoutPassword("postgresql://imgserve:secret@db/counts") // "postgresql://imgserve@db/counts"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace store {

// True for a value that begins with "postgres://" or "postgresql://" (as
// written, lower case: the two prefixes libpq takes for a URI).
[[nodiscard]] bool isPostgresURI(std::string_view dataSource);

// `uri` with its password taken out: the ":password" of the user part before
// the first "@" (read as libpq reads it: the user part ends at the first "@"
// before any "/"), and every "password" parameter of the query. Everything
// else stays as written.
[[nodiscard]] std::string withoutPassword(std::string_view uri);

// Every password that `uri` holds, as written in it (the user part's, then
// those of "password" parameters, empty ones left out); for scrubbing texts
// that may quote it, such as libpq's complaints about a malformed URI.
[[nodiscard]] std::vector<std::string> passwordsIn(std::string_view uri);

}  // namespace store
