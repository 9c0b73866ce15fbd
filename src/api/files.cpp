// Thumbnails and originals through their links, confined to the storage
// root and to the signed-in user's own devices.

#include <unistd.h>

#include <climits>
#include <optional>

#include "api/handler.h"
#include "api/response.h"
#include "http/file_response.h"
#include "util/sha256.h"

namespace kestrum::api {

namespace {

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return storage::CleanPath(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return storage::CleanPath(path);
  return storage::JoinPath({cwd, path});
}

}  // namespace

void Handler::ServeFile(http::Context& c, const std::string& link) const {
  const std::string mapped = storage_.ResolveFilePath(link);
  if (mapped.empty()) return fail(c, 400, "无效路径");

  const auto rel = storage::Within(absolute(config_.StorageRoot), absolute(mapped));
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
  if (!owners_->Owns(userID(c), device)) return c.String(404, "404 page not found");

  http::ServeFile(c.request, c.response, mapped);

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
