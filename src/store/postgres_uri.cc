/*
 * Finds the passwords in a PostgreSQL URI, either to cut them out or to list them. Both public
 * functions first check the prefix, then let partsOf locate the user part and the query, and then
 * walk the query parameter by parameter. They work on offsets into the text as written; only
 * parameter names are percent-decoded, and only for comparison.
 */
#include "store/postgres_uri.h"

#include <cctype>

namespace store {
namespace {

constexpr std::string_view kPrefixes[] = {"postgresql://", "postgres://"};

// Gives 13 or 11 for the two prefixes and 0 for anything else, which isPostgresURI takes as "not a
// URI".
std::size_t prefixLength(std::string_view uri) {
  for (std::string_view prefix : kPrefixes)
    if (uri.starts_with(prefix)) return prefix.size();
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%70" becomes 7 * 16 + 0 = 112, the letter "p". An incomplete or malformed escape is kept as
    // it stands.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where the parts of a URI lie: [userEnd, at) is ":password" when there is
// one, and the query starts after `question` (npos without a query).
struct Parts {
  std::size_t passwordStart = std::string_view::npos;  // at the ":"
  std::size_t at = std::string_view::npos;             // the "@" that ends the user part
  std::size_t question = std::string_view::npos;
};

Parts partsOf(std::string_view uri) {
  Parts parts;
  const std::size_t start = prefixLength(uri);
  std::size_t stop = uri.find_first_of("@/", start);
  std::size_t hostStart = start;
  if (stop != std::string_view::npos && uri[stop] == '@') {
    parts.at = stop;
    std::size_t colon = uri.find(':', start);
    // A colon after the "@" belongs to the host's port, and npos is larger than any offset, so
    // neither counts as a password.
    if (colon < stop) parts.passwordStart = colon;
    hostStart = stop + 1;
  }
  // The search starts after the "@", so a "?" inside the password is not taken for the start of
  // the query.
  parts.question = uri.find('?', hostStart);
  return parts;
}

bool isPasswordParameter(std::string_view parameter) {
  // Decoding the name first means that "pass%77ord=x" is recognised too.
  return percentDecoded(parameter.substr(0, parameter.find('='))) == "password";
}

}  // namespace

bool isPostgresURI(std::string_view dataSource) { return prefixLength(dataSource) != 0; }

std::string withoutPassword(std::string_view uri) {
  if (!isPostgresURI(uri)) return std::string(uri);
  const Parts parts = partsOf(uri);
  std::string out;
  if (parts.passwordStart != std::string_view::npos) {
    out.append(uri.substr(0, parts.passwordStart));
    // Without a query the count is npos minus `at`, still past the end, and substr stops at the
    // end of the text.
    out.append(uri.substr(parts.at, parts.question - parts.at));
  } else {
    out.append(uri.substr(0, parts.question));
  }
  if (parts.question == std::string_view::npos) return out;
  std::string query;
  std::string_view rest = uri.substr(parts.question + 1);
  for (;;) {
    std::size_t amp = rest.find('&');
    std::string_view parameter = rest.substr(0, amp);
    if (!isPasswordParameter(parameter)) {
      if (!query.empty()) query += '&';
      query.append(parameter);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // When passwords were the only parameters, the "?" goes as well.
  if (!query.empty()) out += '?' + query;
  return out;
}

std::vector<std::string> passwordsIn(std::string_view uri) {
  std::vector<std::string> found;
  if (!isPostgresURI(uri)) return found;
  const Parts parts = partsOf(uri);
  if (parts.passwordStart != std::string_view::npos && parts.at > parts.passwordStart + 1)
    found.emplace_back(uri.substr(parts.passwordStart + 1, parts.at - parts.passwordStart - 1));
  if (parts.question == std::string_view::npos) return found;
  std::string_view rest = uri.substr(parts.question + 1);
  for (;;) {
    std::size_t amp = rest.find('&');
    std::string_view parameter = rest.substr(0, amp);
    std::size_t equals = parameter.find('=');
    // The value is returned still encoded, because a text that quotes the URI would show it that
    // way.
    if (isPasswordParameter(parameter) && equals != std::string_view::npos && equals + 1 < parameter.size())
      found.emplace_back(parameter.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return found;
}

}  // namespace store
