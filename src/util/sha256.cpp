/*
 * Computes SHA-256 digests piece by piece and converts finished digests to and from hex and base64
 * text. A hasher owns one OpenSSL context from construction to destruction; bytes enter through
 * Update in any number of pieces, and Final then closes the computation. The parsers accept only
 * text that stands for exactly 32 bytes.
 */
#include "util/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "util/numbers.h"

namespace kestrum::util {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(ctx_, data, n);
}

Sha256Digest Sha256::Final() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, d.data(), &len);
  return d;
}

std::string HexDigest(const Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xF];
  }
  return out;
}

namespace {

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Sha256Digest> ParseHexDigest(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Sha256Digest d{};
  for (size_t i = 0; i < d.size(); ++i) {
    const int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return d;
}

std::string Base64Digest(const Sha256Digest& d) {
  unsigned char out[64];
  // Padded base64 turns 32 bytes into 44 characters, and EVP_EncodeBlock adds a NUL that n leaves
  // out, so 64 bytes are enough.
  const int n = EVP_EncodeBlock(out, d.data(), static_cast<int>(d.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

std::optional<Sha256Digest> ParseBase64Digest(std::string_view b64) {
  // 32 bytes are 43 symbols and one "=" of padding; the last symbol carries
  // two bits that must be zero.
  if (b64.size() == 44) {
    if (b64[43] != '=') return std::nullopt;
    b64.remove_suffix(1);
  }
  if (b64.size() != 43) return std::nullopt;
  Sha256Digest d{};
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (char c : b64) {
    const int v = b64Value(c);
    if (v < 0) return std::nullopt;
    // acc keeps the bits not yet written: after two symbols it has 12, the upper 8 go to d[0] and
    // 4 stay for the next round.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      d[o++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // 43 symbols carry 258 bits, 256 for the digest and 2 left in acc; rejecting non-zero leftovers
  // stops different last symbols from decoding to the same digest.
  if (o != d.size() || acc != 0) return std::nullopt;
  return d;
}

}  // namespace kestrum::util
