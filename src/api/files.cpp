// Thumbnails and originals through their links, confined to the storage
// root and to the signed-in user's own devices.

#include <cctype>
#include <optional>

#include "api/handler.h"
#include "api/response.h"
#include "http/file_response.h"
#include "util/sha256.h"

namespace kestrum::api {

namespace {

// A user's file is data, never a page of this origin: nothing served here
// may run script, be sniffed into another type, or reach the gallery's
// storage. What an image or a video needs to show when opened on its own
// stays allowed.
constexpr const char* kFilePolicy =
    "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'";

// Types a browser would render as a document that can run script: served
// as a download instead, their bytes unchanged.
bool activeType(std::string_view type) {
  const std::string t = [&] {
    std::string out(type.substr(0, type.find(';')));
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return out;
  }();
  return t.find("html") != std::string::npos || t.find("xml") != std::string::npos ||
         t.find("svg") != std::string::npos;
}

// Content-Disposition for a download under the file's own name: a plain
// ASCII form, and the exact name in RFC 5987 form when it is not plain.
std::string attachment(std::string_view name) {
  std::string plain, encoded;
  bool exact = true;
  for (unsigned char ch : name) {
    const bool safe = std::isalnum(ch) || std::string_view("!#$&+-.^_`|~").find(char(ch)) != std::string_view::npos;
    if (safe) {
      encoded += char(ch);
    } else {
      static const char* kHex = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[ch >> 4];
      encoded += kHex[ch & 15];
    }
    if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
      plain += char(ch);
    } else {
      if (ch < 0x80 || ch >= 0xc0) plain += '_';  // one per character, not per byte
      exact = false;
    }
  }
  std::string out = "attachment; filename=\"" + plain + "\"";
  if (!exact) out += "; filename*=UTF-8''" + encoded;
  return out;
}

}  // namespace

void Handler::ServeFile(http::Context& c, const std::string& link) const {
  c.response.headers.Set("X-Content-Type-Options", "nosniff");
  c.response.headers.Set("Content-Security-Policy", kFilePolicy);
  const std::string mapped = storage_.ResolveFilePath(link);
  if (mapped.empty()) return fail(c, 400, "无效路径");

  const auto rel = storage_.WithinRoot(mapped);
  if (!rel) return fail(c, 403, "禁止访问");

  if (http::ContainsDotDot(c.request.path)) return c.String(400, "invalid URL path");

  // Links name their device right after the kind: a device of another user
  // is answered exactly like a missing file, so it can't be probed either.
  const size_t kind_end = rel->find('/');
  const size_t device_end = kind_end == std::string::npos ? std::string::npos : rel->find('/', kind_end + 1);
  if (kind_end == std::string::npos) return c.String(404, "404 page not found");
  if (storageAway(c)) return;
  const std::string device = rel->substr(kind_end + 1, device_end == std::string::npos ? std::string::npos
                                                                                      : device_end - kind_end - 1);
  const auto owned = owners_->Owns(userID(c), device);
  if (!owned.ok()) return failStore(c, owned.error);
  if (!owned.value) return c.String(404, "404 page not found");

  if (activeType(http::ServeFile(c.request, c.response, mapped))) {
    c.response.headers.Set("Content-Disposition", attachment(mapped.substr(mapped.rfind('/') + 1)));
  }

  // An original whose digest was recorded when it was joined carries it,
  // on the whole file and on a range alike.
  if ((c.response.status == 200 || c.response.status == 206) && rel->compare(0, 10, "originals/") == 0) {
    auto digest = db_.GetOriginalDigest(link);
    if (digest.ok() && !digest.value.empty()) {
      if (auto d = util::ParseHexDigest(digest.value)) {
        c.response.headers.Set("Repr-Digest", "sha-256=:" + util::Base64Digest(*d) + ":");
      }
    }
  }
}

}  // namespace kestrum::api
