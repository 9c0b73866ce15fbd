// Tokens as the request guard sees them. Two ways in: the input whole as
// the compact text (malformed texts, bad encodings, wrong signatures), and
// the input split into a header and a payload that are signed with the
// right key, so that the fuzzer reaches the claims behind the signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "auth/jwt.h"

using namespace kestrum::auth;

namespace {
constexpr std::string_view kSecret = "fuzz-secret";
const Auth& auth() {
  static const Auth a = Auth::New(std::string(kSecret), 3600, 7776000);
  return a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kNow = 1700000000;

  // Strict base64url: what decodes encodes back to the same text.
  if (auto bytes = jwt::Base64UrlDecode(in); bytes.ok()) {
    if (jwt::Base64UrlEncode(bytes.value) != in) std::abort();
  }

  (void)auth().ValidateAt(in, kNow);

  // header JSON, a NUL, payload JSON: signed under the right key.
  const size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string signing_input =
      jwt::Base64UrlEncode(in.substr(0, cut)) + "." + jwt::Base64UrlEncode(in.substr(cut + 1));
  for (std::string_view alg : {"HS256", "HS512"}) {
    auto mac = jwt::Hmac(alg, kSecret, signing_input);
    if (!mac.ok()) std::abort();
    const std::string token = signing_input + "." + jwt::Base64UrlEncode(mac.value);
    auto claims = auth().ValidateAt(token, kNow);
    // Whatever passes must pass the check again (no hidden state) and carry
    // times that the check has honoured.
    if (claims.ok()) {
      if (claims.value.exp && !(kNow < *claims.value.exp)) std::abort();
      if (claims.value.nbf && kNow < *claims.value.nbf) std::abort();
      if (!auth().ValidateAt(token, kNow).ok()) std::abort();
    }
  }
  return 0;
}
