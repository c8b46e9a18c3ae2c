// SHA-256 through OpenSSL's libcrypto, and the text forms a digest is shown in.
//
//   digest::Sha256 hash;
//   hash.update(bytes);
//   digest::Sha256Digest d = hash.finish();
//   std::string hex = digest::toHex(d);        // as sha256sum prints it
//   std::string b64 = digest::toBase64(d);     // as a Repr-Digest field carries it
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace digest {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;

  void update(std::string_view bytes);
  // The digest of everything given since construction or the last finish();
  // the hash then starts over.
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

[[nodiscard]] Sha256Digest sha256Of(std::string_view bytes);

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string toHex(const Sha256Digest& digest);
// The digest from 64 hexadecimal digits of either case; nullopt for anything else.
[[nodiscard]] std::optional<Sha256Digest> fromHex(std::string_view hex);
// Standard base64 with padding (RFC 4648 section 4) of any bytes.
[[nodiscard]] std::string toBase64(std::string_view bytes);
[[nodiscard]] std::string toBase64(const Sha256Digest& digest);
// The same appended to `out`, which keeps its storage from one use to the next.
void appendBase64(std::string& out, const Sha256Digest& digest);

}  // namespace digest
