// Integrity fields (Content-Digest, Repr-Digest) as clients send them, one
// value or several lines of the field. Property: a sha-256 member that is
// accepted reads back the same when written in the field's own form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/digest_field.h"
#include "util/sha256.h"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  const http::DigestField whole = http::ParseDigestField(in);
  if (whole.kind == http::DigestField::kSha256) {
    const auto again = http::ParseDigestField("sha-256=:" + util::Base64Digest(whole.digest) + ":");
    if (again.kind != http::DigestField::kSha256 || again.digest != whole.digest) std::abort();
  }
  // Lines of the field as the request carries them, split at newlines.
  http::Request req;
  while (!in.empty()) {
    const size_t eol = in.find('\n');
    req.headers.Add("Content-Digest", std::string(in.substr(0, eol)));
    if (eol == std::string_view::npos) break;
    in.remove_prefix(eol + 1);
  }
  (void)http::RequestDigest(req, "Content-Digest");
  return 0;
}
