#pragma once
// SHA-256 through OpenSSL's EVP interface (which uses the CPU's SHA
// instructions where it has them), fed piece by piece as bytes pass.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kestrum::util {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  // The digest of everything fed so far; the hasher is spent afterwards.
  Sha256Digest Final();

 private:
  evp_md_ctx_st* ctx_;
};

// Lower-case hex of a digest.
std::string HexDigest(const Sha256Digest& d);
// 64 hex digits of either case; nullopt otherwise.
std::optional<Sha256Digest> ParseHexDigest(std::string_view hex);
// Standard base64 with padding.
std::string Base64Digest(const Sha256Digest& d);
// Base64 (standard alphabet, padding optional) that decodes to exactly 32
// bytes; nullopt otherwise.
std::optional<Sha256Digest> ParseBase64Digest(std::string_view b64);

}  // namespace kestrum::util
