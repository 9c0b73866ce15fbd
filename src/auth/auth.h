#pragma once
// The token service: issues signed access and refresh tokens and checks them.
//
// Tokens are stateless JSON Web Tokens signed with HMAC-SHA-256 under the
// configured secret; nothing about an issued token is stored, so a token
// lives until its expiry, or until its user is no longer one of the users
// this Auth admits (the configured ones, from the start that dropped a user
// on). A new secret ends every token at once. An Auth is built once at
// start-up and is read-only afterwards: every const method is safe to call
// from any number of threads at once.
//
// An Auth with an empty secret neither issues nor accepts tokens: every
// Generate* and Validate call fails with kEmptySecretError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kestrum::auth {

inline constexpr const char* kEmptySecretError = "jwt secret is empty";

// A token's payload. The service itself sets uid, uname, type, exp and iat;
// the other registered claims are read when a token carries them and are
// otherwise unset. Times are whole seconds since the Unix epoch.
struct Claims {
  std::string UserID;    // "uid"
  std::string Username;  // "uname"
  std::string Type;      // "type": "access" or "refresh"

  std::optional<std::string> iss;
  std::optional<std::string> sub;
  std::vector<std::string> aud;  // a string or an array of strings; empty when unset
  std::optional<int64_t> exp;
  std::optional<int64_t> nbf;
  std::optional<int64_t> iat;
  std::optional<std::string> jti;
};

class Auth {
 public:
  // An Auth that fails every call (empty secret).
  Auth() = default;

  // secret: the HMAC key bytes. The TTLs are token lifetimes in seconds; a
  // lifetime of 0 (or less) gives tokens that are expired when issued.
  static Auth New(std::string secret, int64_t access_ttl_seconds, int64_t refresh_ttl_seconds);

  // A token with type "access" and the access lifetime.
  Result<std::string> GenerateAccessToken(std::string_view uid, std::string_view uname) const;

  // A token with type "refresh" and the refresh lifetime.
  Result<std::string> GenerateRefreshToken(std::string_view uid, std::string_view uname) const;

  // Signs {"uid","uname","type","exp","iat"} (in that order) with HS256,
  // where iat is now in whole seconds and exp = iat + ttl_seconds. Fails for
  // an empty secret, a text that is not valid UTF-8 and an expiry beyond the
  // 64-bit range.
  Result<std::string> generate(std::string_view uid, std::string_view uname, std::string_view type,
                               int64_t ttl_seconds) const;

  // Checks signature (HS256, HS384 or HS512 under the secret; any other
  // algorithm gives "unexpected signing method") and times against the
  // current clock with no leeway: refused from the exp second on, and before
  // the nbf second. Returns the claims whatever their type; callers check
  // Type themselves. A payload that is not a JSON object or whose members
  // have the wrong types gives "invalid token".
  Result<Claims> Validate(std::string_view token) const;

  // Validate with "now" given as whole seconds since the epoch.
  Result<Claims> ValidateAt(std::string_view token, int64_t now_unix) const;

  // The ids of the users whose tokens are honoured; call before the Auth is
  // shared. An Auth never given them admits nobody.
  void AdmitOnly(std::vector<std::string> user_ids);
  // Whether tokens of this user id are honoured. Answered from memory.
  bool Admits(std::string_view user_id) const;

 private:
  std::string secret_;
  // Names this Auth (and its copies, which share the secret) in the cache
  // of checked tokens; 0 for an Auth without a secret.
  uint64_t id_ = 0;
  int64_t access_ttl_ = 0;
  int64_t refresh_ttl_ = 0;
  std::vector<std::string> admitted_;  // sorted
};

}  // namespace kestrum::auth
