/*
 * Makes and checks bcrypt hashes with the reentrant crypt calls and keeps nothing between calls.
 * HashPassword feeds a fresh salt setting to cryptWith; CheckPassword feeds it the stored hash
 * instead, whose leading part holds the cost and salt, and compares the outcome.
 * CheckPasswordOfNobody takes that same path with a fixed hash.
 */
#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kestrum::auth {
namespace {

constexpr int kCost = 10;
constexpr std::string_view kPrefix = "$2a$10$";
// The hash of a random password nobody kept, at kCost.
constexpr std::string_view kNobodysHash = "$2a$10$ijyV4Kqw4ryL6yGy82WsMuhsL8vVD4XO6sIxqWhtaFBLjLc4D8Pcy";

bool acceptable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

// crypt_rn with the scratch area on the heap (it is about 32 KB). Empty on
// failure, including the "*" failure tokens some implementations return.
std::string cryptWith(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();  // value-initialised: zeroed as crypt_rn wants
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '\0' || out[0] == '*') return {};
  // out points into data, so it must be copied into the returned string before data is freed.
  return out;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  Result<std::string> r;
  if (password.size() > kMaxPasswordBytes) {
    r.error = Error("bcrypt: password length exceeds 72 bytes");
    return r;
  }
  if (password.find('\0') != std::string_view::npos) {
    r.error = Error("bcrypt: password contains a NUL byte");
    return r;
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cleared so that a leftover value from an earlier call is not reported as the cause.
  errno = 0;
  // With no random bytes passed in, the library draws them itself.
  if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    int err = errno;
    r.error = Error(std::string("bcrypt: cannot make a salt: ") + (err ? std::strerror(err) : "unknown error"));
    return r;
  }
  errno = 0;
  std::string hash = cryptWith(std::string(password), setting);
  if (hash.empty() || hash.compare(0, kPrefix.size(), kPrefix) != 0) {
    int err = errno;
    r.error = Error(std::string("bcrypt: hashing failed: ") + (err ? std::strerror(err) : "unexpected output"));
    return r;
  }
  r.value = std::move(hash);
  return r;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!acceptable(password) || hash.empty() || hash.find('\0') != std::string_view::npos) return false;
  // The cost comes from the stored hash, not from kCost: a "$2a$05$" hash is checked at cost 5.
  std::string computed = cryptWith(std::string(password), std::string(hash));
  // Catches the empty string of a failed cryptWith, and keeps the comparison below from reading
  // past the end of computed.
  if (computed.size() != hash.size()) return false;
  return CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

bool CheckPasswordOfNobody(std::string_view password) {
  (void)CheckPassword(kNobodysHash, password);
  return false;
}

}  // namespace kestrum::auth
