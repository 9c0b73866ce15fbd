/*
 * Settles length first, then leaves the bytes to OpenSSL.
 */
#include "util/compare.h"

#include <openssl/crypto.h>

namespace kestrum::util {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view's data() may be null.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrum::util
