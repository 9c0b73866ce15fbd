// Range and conditional headers against a file of fixed size, through the
// same ServeFile that answers /files/. Input lines are header values in
// the order Range, If-Range, If-Modified-Since, If-Unmodified-Since.
// Properties: every byte promised lies inside the file, the promised
// length is the sum of the pieces, and the statuses are the ones a file
// server may give.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/file_response.h"

using namespace kestrum::http;

namespace {
constexpr int64_t kSize = 1000;

const std::string& file() {
  static const std::string path = [] {
    char name[] = "/tmp/kestrum-fuzz-range-XXXXXX.jpg";
    const int fd = ::mkstemps(name, 4);
    if (fd < 0) std::abort();
    const std::string bytes(kSize, 'x');
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Request req;
  req.method = "GET";
  req.path = "/files/originals/d1/2024/05/01/a.jpg";
  for (const char* name : {"Range", "If-Range", "If-Modified-Since", "If-Unmodified-Since"}) {
    const size_t eol = in.find('\n');
    const std::string_view value = in.substr(0, eol);
    if (!value.empty()) req.headers.Add(name, std::string(value));
    if (eol == std::string_view::npos) break;
    in.remove_prefix(eol + 1);
  }

  Response res;
  ServeFile(req, res, file());
  switch (res.status) {
    case 200: case 206: case 304: case 412: case 416: break;
    default: std::abort();
  }
  if (res.stream) {
    if (res.status != 200 && res.status != 206) std::abort();
    int64_t total = 0;
    for (const auto& piece : res.stream->pieces) {
      if (piece.length < 0) {
        total += static_cast<int64_t>(piece.literal.size());
        continue;
      }
      if (piece.offset < 0 || piece.length <= 0 || piece.offset + piece.length > kSize) std::abort();
      total += piece.length;
    }
    if (total != res.stream->size) std::abort();
  }
  return 0;
}
