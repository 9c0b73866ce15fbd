/*
 * Encodes and decodes base64url, computes HMACs through OpenSSL, and from these builds and checks
 * compact tokens. Sign serialises header and payload, joins their encodings with a dot and appends
 * the MAC of that text; Verify splits a token, decodes its parts and compares its signature with a
 * freshly computed MAC. Both pass the algorithm named in the header to Hmac, which accepts only
 * what digestFor knows. Each failure returns early with the error set and the value still empty.
 */
#include "auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <cstdint>

namespace kestrum::auth::jwt {
namespace {

// The index is the six-bit value; decodeChar must stay the exact inverse of this order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0..63 for alphabet characters, -1 otherwise.
int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The one list of accepted algorithms: IsHmacAlgorithm and Hmac both ask here. The match is exact,
// so "hs256" gives null.
const EVP_MD* digestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

Error malformed(std::string_view why) { return Error("token is malformed: " + std::string(why)); }

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  // Four thirds of the size, rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into their neighbours.
    // "foo" is 0x666f6f, which splits into 25, 38, 61 and 47: "Zm9v".
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint32_t(uint8_t(data[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte fills two characters, the second padded with four zero bits: "f" gives 25 and 32,
  // "Zg". Two bytes fill three, with two zero bits.
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  Result<std::string> r;
  // A lone character after full groups of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) {
    r.error = Error("illegal base64 data: impossible length " + std::to_string(text.size()));
    return r;
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = decodeChar(static_cast<unsigned char>(text[i]));
    if (v < 0) {
      r.error = Error("illegal base64 data at input byte " + std::to_string(i));
      return r;
    }
    // Old bits shifted out at the top do no harm: at most 12 low bits are still needed, as bits
    // runs through 6, 12, 10 and 8 and drops by 8 whenever a byte is taken.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over (2 or 4) must be zero, or two texts would decode to
  // the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "Zh" ends here: after the byte for "f" the four bits 0001 remain.
    r.error = Error("illegal base64 data: non-zero trailing bits");
    return r;
  }
  r.value = std::move(out);
  return r;
}

bool IsHmacAlgorithm(std::string_view alg) { return digestFor(alg) != nullptr; }

Result<std::string> Hmac(std::string_view alg, std::string_view key, std::string_view data) {
  Result<std::string> r;
  const EVP_MD* md = digestFor(alg);
  // Tested before the key, so an unknown algorithm is reported as such even when the key is empty.
  if (md == nullptr) {
    r.error = Error("unexpected signing method");
    return r;
  }
  if (key.empty()) {
    r.error = Error("jwt: signing key is empty");
    return r;
  }
  // HMAC takes the key length as an int; a larger size would not survive the cast below.
  if (key.size() > static_cast<size_t>(INT_MAX)) {
    r.error = Error("jwt: signing key is too long");
    return r;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &len) == nullptr) {
    r.error = Error("jwt: HMAC computation failed");
    return r;
  }
  // len is the digest's real size, 32, 48 or 64 bytes, while the buffer has room for the largest.
  r.value.assign(reinterpret_cast<const char*>(mac.data()), len);
  return r;
}

Result<std::string> Sign(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload,
                         std::string_view key) {
  Result<std::string> r;
  // The test for presence must come first: operator[] on a const object requires the key to exist.
  if (!header.is_object() || !header.contains("alg") || !header["alg"].is_string()) {
    r.error = Error("jwt: header has no string \"alg\"");
    return r;
  }
  std::string header_json, payload_json;
  // dump throws on strings that are not valid UTF-8; the catch turns that into an Error.
  try {
    header_json = header.dump();
    payload_json = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    r.error = Error(std::string("jwt: ") + e.what());
    return r;
  }
  std::string input = Base64UrlEncode(header_json) + "." + Base64UrlEncode(payload_json);
  Result<std::string> mac = Hmac(header["alg"].get_ref<const std::string&>(), key, input);
  if (!mac.ok()) {
    r.error = mac.error;
    return r;
  }
  r.value = std::move(input) + "." + Base64UrlEncode(mac.value);
  return r;
}

Result<Verified> Verify(std::string_view token, std::string_view key) {
  Result<Verified> r;
  size_t first = token.find('.');
  // With no first dot, second becomes npos as well, so the next test covers zero, one and more
  // than two dots alike.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    r.error = malformed("token contains an invalid number of segments");
    return r;
  }
  std::string_view header_part = token.substr(0, first);
  std::string_view payload_part = token.substr(first + 1, second - first - 1);
  std::string_view signature_part = token.substr(second + 1);

  Result<std::string> header_json = Base64UrlDecode(header_part);
  if (!header_json.ok()) {
    r.error = malformed("could not base64 decode header: " + header_json.error.message());
    return r;
  }
  // With exceptions off, bad JSON comes back as a discarded value.
  nlohmann::json header = nlohmann::json::parse(header_json.value, nullptr, /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) {
    r.error = malformed("header is not a JSON object");
    return r;
  }
  auto alg_it = header.find("alg");
  if (alg_it == header.end() || !alg_it->is_string()) {
    r.error = malformed("header has no string \"alg\"");
    return r;
  }
  // Payload and signature are decoded before the algorithm is judged, so broken base64 is reported
  // as malformed whatever "alg" says.
  Result<std::string> payload = Base64UrlDecode(payload_part);
  if (!payload.ok()) {
    r.error = malformed("could not base64 decode claim: " + payload.error.message());
    return r;
  }
  Result<std::string> signature = Base64UrlDecode(signature_part);
  if (!signature.ok()) {
    r.error = malformed("could not base64 decode signature: " + signature.error.message());
    return r;
  }

  const std::string& alg = alg_it->get_ref<const std::string&>();
  if (!IsHmacAlgorithm(alg)) {
    r.error = Error("unexpected signing method");
    return r;
  }
  // The MAC covers the received text up to the second dot, not a re-encoding, so spacing and
  // member order in the header do not matter.
  Result<std::string> expected = Hmac(alg, key, token.substr(0, second));
  if (!expected.ok()) {
    r.error = expected.error;
    return r;
  }
  // The sizes must be compared first, because CRYPTO_memcmp reads the same number of bytes from
  // both buffers.
  if (expected.value.size() != signature.value.size() ||
      CRYPTO_memcmp(expected.value.data(), signature.value.data(), expected.value.size()) != 0) {
    r.error = Error("token signature is invalid");
    return r;
  }
  r.value.alg = alg;
  r.value.payload = std::move(payload.value);
  return r;
}

}  // namespace kestrum::auth::jwt
