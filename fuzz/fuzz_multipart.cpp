// multipart/form-data bodies. The first line of the input is the
// Content-Type, the rest the body. The body is parsed whole, as the
// registration handler does, and again fed in pieces whose sizes come from
// the input: both must agree, part for part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/form.h"
#include "http/multipart.h"

using namespace kestrum::http;
using kestrum::Error;

namespace {
bool same(const std::vector<MultipartPart>& a, const std::vector<MultipartPart>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].is_file != b[i].is_file || a[i].filename != b[i].filename ||
        a[i].content_type != b[i].content_type || a[i].data != b[i].data)
      return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t eol = in.find('\n');
  if (eol == std::string_view::npos) {
    (void)MultipartBoundary(in);
    return 0;
  }
  const std::string_view content_type = in.substr(0, eol);
  const std::string_view body = in.substr(eol + 1);

  const auto whole = ParseMultipart(content_type, body);
  (void)ParseFormBody(content_type, body);

  auto boundary = MultipartBoundary(content_type);
  if (!boundary.ok()) {
    if (whole.ok()) std::abort();
    return 0;
  }
  // Piece sizes from the body's own bytes, so the splits vary with it.
  MultipartParser parser(boundary.value);
  size_t pos = 0, k = 0;
  Error err;
  while (pos < body.size() && !err) {
    const size_t n = 1 + static_cast<unsigned char>(body[k++ % body.size()]) % 97;
    err = parser.Feed(body.substr(pos, n));
    pos += n;
  }
  auto pieces = parser.Finish();
  if (whole.ok() != pieces.ok()) std::abort();
  if (whole.ok() && !same(whole.value, pieces.value)) std::abort();
  return 0;
}
