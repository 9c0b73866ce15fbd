#pragma once
// bcrypt password hashes ("$2a$", cost 10) for the configured users.
//
// Both functions are stateless and safe to call from any number of threads;
// each call works on its own scratch memory. Hashing at cost 10 takes tens of
// milliseconds on purpose: call them from a worker thread, not an io thread.

#include <string>
#include <string_view>

#include "util/result.h"

namespace kestrum::auth {

// bcrypt only reads the first 72 bytes of a password; longer ones are
// refused instead of being truncated without a word.
inline constexpr size_t kMaxPasswordBytes = 72;

// A new "$2a$10$..." hash of password with a fresh random salt. Fails with
// "bcrypt: password length exceeds 72 bytes" for longer passwords and with
// "bcrypt: password contains a NUL byte" for passwords the C interface would
// cut short at the first NUL.
Result<std::string> HashPassword(std::string_view password);

// True only when password hashes to hash. False for any malformed hash and
// for passwords that HashPassword refuses. The final comparison runs in
// constant time.
bool CheckPassword(std::string_view hash, std::string_view password);

// Always false, after the work of a CheckPassword against a real hash of
// the same cost: a sign-in of a name without a hash takes as long as a
// wrong password, so the time of the answer does not tell which names exist.
bool CheckPasswordOfNobody(std::string_view password);

}  // namespace kestrum::auth
