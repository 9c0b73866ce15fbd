/*
 * Issues HS256 tokens and turns presented ones back into Claims. Issuing runs through generate,
 * which reads the clock once and hands the JSON to jwt::Sign. Checking runs through ValidateAt: it
 * looks for the token in a per-thread slot, falls back to jwt::Verify and readClaims on a miss,
 * and tests exp and nbf on either path. Admission by user id is a separate lookup that ValidateAt
 * does not make, so a caller that needs both asks both.
 */
#include "auth/auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/jwt.h"

namespace kestrum::auth {
namespace {

int64_t nowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Reads an optional string member; null counts as absent.
bool readString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Looks the member up before calling readString, which also returns true for an absent one;
// without that test an absent "iss" would come out as a set but empty string.
bool readOptString(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
  std::string s;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!readString(obj, key, s)) return false;
  out = std::move(s);
  return true;
}

// A NumericDate: any JSON number, fractions cut down to the whole second.
bool readTime(const nlohmann::json& obj, const char* key, std::optional<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // is_number_integer is true for unsigned values too, and the parser stores non-negative integers
  // as unsigned: -5 is taken here, 1000 in the next branch, where the range check precedes the
  // cast.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (it->is_number_float()) {
    // floor rounds towards minus infinity: 1000.7 becomes 1000 and -0.5 becomes -1.
    double d = std::floor(it->get<double>());
    // Both bounds exact in double; anything outside cannot be a time.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

// On failure out may keep earlier entries, as with ["a",7]; readClaims discards them.
bool readAudience(const nlohmann::json& obj, std::vector<std::string>& out) {
  auto it = obj.find("aud");
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
    return true;
  }
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

Result<Claims> readClaims(std::string_view payload) {
  Result<Claims> r;
  nlohmann::json obj = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  Claims& c = r.value;
  bool ok = !obj.is_discarded() && obj.is_object() && readString(obj, "uid", c.UserID) &&
            readString(obj, "uname", c.Username) && readString(obj, "type", c.Type) &&
            readOptString(obj, "iss", c.iss) && readOptString(obj, "sub", c.sub) && readAudience(obj, c.aud) &&
            readTime(obj, "exp", c.exp) && readTime(obj, "nbf", c.nbf) && readTime(obj, "iat", c.iat) &&
            readOptString(obj, "jti", c.jti);
  if (!ok) {
    // The chain above stops at the first bad member with earlier ones already filled in, so the
    // claims are reset and a failed result carries no uid.
    r.value = Claims{};
    r.error = Error("invalid token");
  }
  return r;
}

// Tokens whose signature this thread has checked lately, with their claims.
// A client sends the same access token with every request until it expires,
// and checking the signature and reading the JSON cost more than serving a
// thumbnail. Only tokens that verified are kept, each under the id of the
// Auth (the secret) that verified it; the times are still checked on every
// request. A token is compared whole, in constant time.
struct Checked {
  uint64_t auth_id = 0;
  std::string token;
  Claims claims;
};

// The hash picks one of 32 slots. A token landing on an occupied slot replaces its entry, which
// costs the other token only a fresh verification. Being thread_local, the slots need no lock.
Checked& checkedSlot(std::string_view token) {
  constexpr size_t kSlots = 32;
  thread_local std::array<Checked, kSlots> slots;
  return slots[std::hash<std::string_view>{}(token) % kSlots];
}

bool sameToken(const std::string& kept, std::string_view token) {
  // The sizes must match first, because CRYPTO_memcmp reads token.size() bytes from both buffers.
  return kept.size() == token.size() && CRYPTO_memcmp(kept.data(), token.data(), token.size()) == 0;
}

}  // namespace

Auth Auth::New(std::string secret, int64_t access_ttl_seconds, int64_t refresh_ttl_seconds) {
  static std::atomic<uint64_t> next_id{1};
  Auth a;
  a.secret_ = std::move(secret);
  // Ids start at 1, so 0 can mark an unused slot. Relaxed order is enough, since only uniqueness
  // matters.
  a.id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  a.access_ttl_ = access_ttl_seconds;
  a.refresh_ttl_ = refresh_ttl_seconds;
  return a;
}

Result<std::string> Auth::GenerateAccessToken(std::string_view uid, std::string_view uname) const {
  return generate(uid, uname, "access", access_ttl_);
}

Result<std::string> Auth::GenerateRefreshToken(std::string_view uid, std::string_view uname) const {
  return generate(uid, uname, "refresh", refresh_ttl_);
}

Result<std::string> Auth::generate(std::string_view uid, std::string_view uname, std::string_view type,
                                   int64_t ttl_seconds) const {
  Result<std::string> r;
  if (secret_.empty()) {
    r.error = Error(kEmptySecretError);
    return r;
  }
  // One clock reading for both: exp is exactly iat + ttl.
  int64_t iat = nowUnix();
  int64_t exp = 0;
  if (__builtin_add_overflow(iat, ttl_seconds, &exp)) {
    r.error = Error("token lifetime out of range");
    return r;
  }
  // ordered_json writes members in insertion order, so the assignments below fix the order of the
  // signed text.
  nlohmann::ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::ordered_json payload;
  payload["uid"] = std::string(uid);
  payload["uname"] = std::string(uname);
  payload["type"] = std::string(type);
  payload["exp"] = exp;
  payload["iat"] = iat;
  return jwt::Sign(header, payload, secret_);
}

Result<Claims> Auth::Validate(std::string_view token) const { return ValidateAt(token, nowUnix()); }

Result<Claims> Auth::ValidateAt(std::string_view token, int64_t now_unix) const {
  Result<Claims> r;
  if (secret_.empty()) {
    r.error = Error(kEmptySecretError);
    return r;
  }
  Checked& seen = checkedSlot(token);
  Result<Claims> claims;
  if (seen.auth_id == id_ && id_ != 0 && sameToken(seen.token, token)) {
    claims.value = seen.claims;
  } else {
    Result<jwt::Verified> verified = jwt::Verify(token, secret_);
    if (!verified.ok()) {
      r.error = verified.error;
      return r;
    }
    claims = readClaims(verified.value.payload);
    if (!claims.ok()) return claims;
    // Reached only once signature and claims have both passed. Storing precedes the time checks,
    // so an expired token is kept too and is refused from the slot next time.
    seen.auth_id = id_;
    seen.token.assign(token);
    seen.claims = claims.value;
  }
  const Claims& c = claims.value;
  // With exp 1000, second 999 passes and 1000 is refused. An unset claim sets no limit.
  if (c.exp && !(now_unix < *c.exp)) {
    r.error = Error("token is expired");
    return r;
  }
  if (c.nbf && now_unix < *c.nbf) {
    r.error = Error("token is not valid yet");
    return r;
  }
  return claims;
}

void Auth::AdmitOnly(std::vector<std::string> user_ids) {
  // Admits does a binary search, which needs this order. A second call replaces the list.
  std::sort(user_ids.begin(), user_ids.end());
  admitted_ = std::move(user_ids);
}

bool Auth::Admits(std::string_view user_id) const {
  return std::binary_search(admitted_.begin(), admitted_.end(), user_id, std::less<>());
}

}  // namespace kestrum::auth
