#pragma once
// The compact form of HMAC-signed JSON Web Tokens: base64url codec, signing
// and signature verification. Time checks and the meaning of the claims live
// in Auth (auth.h); this layer only knows bytes, JSON and HMAC.
//
// All functions are pure and safe to call from any number of threads. None
// throws: every failure, including malformed input, comes back as an Error.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/result.h"

namespace kestrum::auth::jwt {

// Base64url (RFC 4648 section 5) without padding.
std::string Base64UrlEncode(std::string_view data);

// Strict inverse of Base64UrlEncode: refuses padding, characters outside the
// url-safe alphabet, impossible lengths and non-zero unused trailing bits, so
// each byte string has exactly one accepted encoding.
Result<std::string> Base64UrlDecode(std::string_view text);

// True for the algorithms this codec signs and verifies: HS256, HS384, HS512.
bool IsHmacAlgorithm(std::string_view alg);

// HMAC of data under key with the hash that alg names. Fails for any other
// algorithm and for an empty key.
Result<std::string> Hmac(std::string_view alg, std::string_view key, std::string_view data);

// Builds the compact text header.payload.signature. The algorithm is the
// string member "alg" of header and must be an HMAC algorithm. Fails for an
// empty key and for JSON that cannot be serialised (strings that are not
// valid UTF-8).
Result<std::string> Sign(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload,
                         std::string_view key);

// A token whose signature has been checked. payload is the decoded JSON text
// of the second part, not yet parsed: its meaning is the caller's business.
struct Verified {
  std::string alg;
  std::string payload;
};

// Splits the compact text, decodes it, checks that the header is a JSON
// object with a string "alg" naming an HMAC algorithm and that the signature
// matches under key (compared in constant time). Does not look at any claim.
//
// Errors: "unexpected signing method" for any algorithm but HS256/384/512;
// "token signature is invalid" on a mismatch; texts beginning "token is
// malformed: " for text that is not a compact token; an empty key is refused.
Result<Verified> Verify(std::string_view token, std::string_view key);

}  // namespace kestrum::auth::jwt
