// The texts of the PostgreSQL store on arbitrary bytes: a path is refused
// exactly when ICU finds it ill-formed UTF-8 or it holds a NUL byte; and in a
// URI with its password taken out, libpq itself finds the password no more.
#include <libpq-fe.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/postgres_uri.h"
#include "store/server_text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool wellFormedByICU(std::string_view text) {
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  // Preflight only: U_BUFFER_OVERFLOW_ERROR means well-formed but longer than the (empty) buffer.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &error);
  return error == U_ZERO_ERROR || error == U_BUFFER_OVERFLOW_ERROR || error == U_STRING_NOT_TERMINATED_WARNING;
}

// The password libpq reads from `uri`; nullopt when it does not parse.
std::optional<std::string> passwordByLibpq(const std::string& uri) {
  char* complaint = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &complaint);
  PQfreemem(complaint);
  if (options == nullptr) return std::nullopt;
  std::string password;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr) password = option->val;
  }
  PQconninfoFree(options);
  return password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool accepted = store::checkServerText(text).has_value();
  check(accepted == (wellFormedByICU(text) && text.find('\0') == std::string_view::npos));

  // As written, and as the URI it may be meant to be.
  for (const std::string& uri : {std::string(text), "postgresql://" + std::string(text)}) {
    const std::string shown = store::withoutPassword(uri);
    check(store::isPostgresURI(shown) == store::isPostgresURI(uri));
    check(shown.size() <= uri.size());
    if (!store::isPostgresURI(uri)) {
      check(shown == uri);
      continue;
    }
    if (uri.find('\0') != std::string::npos) continue;  // refused before libpq sees it
    auto before = passwordByLibpq(uri);
    auto after = passwordByLibpq(shown);
    if (before && !before->empty() && after) check(*after != *before);
  }
  return 0;
}
