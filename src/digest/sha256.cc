/*
 * Computes SHA-256 through one reusable EVP context and converts digests to and from text. The
 * constructor leaves the context ready for update(), and finish() reads the digest and readies it
 * again, so one object can hash many inputs in turn. Failed EVP digest calls go to shell::fatal or
 * fatalf, while malformed hex is an ordinary nullopt.
 */
#include "digest/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "shell/log.h"

namespace digest {
namespace {

// A context that cannot be set up means the library itself is broken (or out
// of memory); no digest can be trusted after that.
void mustSucceed(int result, std::string_view what) {
  if (result != 1) shell::fatalf("SHA-256 초기화 실패: %v", {what});
}

// Fetched once: an implicit fetch (EVP_sha256() at every init) looks the
// algorithm up in the library's store under its lock, for every file hashed
// and every request's ETag alike.
const EVP_MD* sha256Algorithm() {
  // The static's initializer runs once even when threads race here; the fetched algorithm is kept
  // for the life of the process.
  static const EVP_MD* const algorithm = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) shell::fatal("SHA-256 초기화 실패: EVP_MD_fetch");
    return md;
  }();
  return algorithm;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) shell::fatal("SHA-256 초기화 실패: EVP_MD_CTX_new");
  mustSucceed(EVP_DigestInit_ex(context_.get(), sha256Algorithm(), nullptr), "EVP_DigestInit_ex");
}

void Sha256::update(std::string_view bytes) {
  // An empty view may carry a null pointer, and adding no bytes leaves the hash as it is.
  if (bytes.empty()) return;
  mustSucceed(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  mustSucceed(EVP_DigestFinal_ex(context_.get(), digest.data(), &length), "EVP_DigestFinal_ex");
  // A finalized context takes no more data until it is set up again; the piece hash relies on
  // this, calling finish() after each piece.
  mustSucceed(EVP_DigestInit_ex(context_.get(), sha256Algorithm(), nullptr), "EVP_DigestInit_ex");
  return digest;
}

Sha256Digest sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string toHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  // High half first: 0xAF gives 'a', then 'f'.
  for (unsigned char byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

std::optional<Sha256Digest> fromHex(std::string_view hex) {
  Sha256Digest digest{};
  // Checked first, so that 2 * i + 1 below stays inside the text.
  if (hex.size() != digest.size() * 2) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = value(hex[2 * i]);
    const int low = value(hex[2 * i + 1]);
    // Tested before the shift, as -1 marks a character that is no hex digit. For "a7" the byte
    // becomes 10 << 4 | 7 = 167.
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

std::string toBase64(std::string_view bytes) {
  // Four characters for every three bytes begun: 32 bytes give 4 * (34 / 3) = 44. EVP_EncodeBlock
  // also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

void appendBase64(std::string& out, const Sha256Digest& digest) {
  const std::size_t at = out.size();
  // Grows by 44 and encodes in place behind the existing text, without a temporary string; from
  // length 10, `out` goes to 54.
  out.resize(at + 4 * ((digest.size() + 2) / 3));
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), digest.data(),
                                      static_cast<int>(digest.size()));
  // If nothing was encoded, `out` returns to its former length.
  out.resize(at + (written > 0 ? static_cast<std::size_t>(written) : 0));
}

// 32 bytes leave two over after ten groups of three, so the text ends in one "=".
std::string toBase64(const Sha256Digest& digest) {
  return toBase64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace digest
