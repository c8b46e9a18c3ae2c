// The JSON and XML writers, the Host check and the digest encoders on
// arbitrary bytes: the output is always valid UTF-8 a parser accepts as one
// string (JSON) or as character data (XML), an accepted Host never carries a
// byte that could leave a URL's authority, and encodings round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "digest/sha256.h"
#include "template/utf8.h"
#include "web/base_url.h"
#include "web/document_text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = tmpl::detail::decodeRune(text, i);
    check(rune.valid);
    i += rune.size;
  }
}

void checkJson(std::string_view in) {
  std::string out;
  web::appendJsonString(out, in);
  checkUtf8(out);
  check(out.size() >= 2 && out.front() == '"' && out.back() == '"');
  // Inside, every quote is escaped and no control character is raw.
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    check(c >= 0x20);
    if (c == '\\') {
      ++i;
      check(i + 1 < out.size());
      continue;
    }
    check(c != '"');
  }
}

void checkXml(std::string_view in) {
  std::string out;
  web::appendXmlText(out, in);
  checkUtf8(out);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    check(c >= 0x20 && c != '<' && c != '>' && c != '"' && c != '\'');
    if (c == '&') check(out.find(';', i) != std::string::npos);
  }
  check(out.find("]]>") == std::string::npos);
}

void checkHost(std::string_view in) {
  if (!web::isValidHost(in)) return;
  for (char c : in) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    check(allowed);
  }
  check(!in.empty() && in.size() < 300);
}

void checkEncoders(std::string_view in) {
  const digest::Sha256Digest d = digest::sha256Of(in);
  check(digest::fromHex(digest::toHex(d)) == d);
  const std::string b64 = digest::toBase64(in.substr(0, 4096));
  check(b64.size() == 4 * ((std::min<std::size_t>(in.size(), 4096) + 2) / 3));
  if (auto parsed = digest::fromHex(in)) check(digest::fromHex(digest::toHex(*parsed)) == parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkJson(in);
  checkXml(in);
  checkHost(in);
  checkEncoders(in);
  return 0;
}
