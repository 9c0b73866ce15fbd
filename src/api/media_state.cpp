// Likes, trash, deletion and emptying the trash.

#include "api/bind.h"
#include "api/handler.h"

namespace kestrum::api {

namespace {

// The body's outcome is not looked at: missing, unreadable or mistyped
// reads as false.
bool flagFromBody(const std::string& body, const char* key) {
  bool value = false;
  if (auto obj = parseObject(body)) {
    // Reset so the result does not depend on what a failed bind left in value.
    if (!bindBool(*obj, key, value)) value = false;
  }
  return value;
}

}  // namespace

void Handler::LikeMedia(http::Context& c) const {
  const bool liked = flagFromBody(c.request.body, "liked");
  if (Error err = db_.UpdateLike(c.Param("id"), userID(c), liked)) return failStore(c, err);
  ok(c);
}

void Handler::TrashMedia(http::Context& c) const {
  const bool trashed = flagFromBody(c.request.body, "trashed");
  if (Error err = db_.UpdateTrash(c.Param("id"), userID(c), trashed)) return failStore(c, err);
  ok(c);
}

void Handler::DeleteMedia(http::Context& c) const {
  // Checked before the record goes: the file paths come from the deleted record, so with the disk
  // away they would be lost with the files still there.
  if (storageAway(c)) return;
  auto deleted = db_.DeleteMedia(c.Param("id"), userID(c));
  if (!deleted.ok()) return failStore(c, deleted.error);
  // An id that matches no record of this user ends here, before any file is touched.
  if (!deleted.value) return fail(c, 404, "不存在");
  storage_.DeleteMediaFiles(deleted.value->ThumbnailPath, deleted.value->OriginalPath);
  ok(c);
}

void Handler::EmptyTrash(http::Context& c) const {
  if (storageAway(c)) return;
  // The deleted records come back from the store because their paths are needed for the files
  // below.
  auto deleted = db_.EmptyTrash(userID(c));
  if (!deleted.ok()) return failStore(c, deleted.error);
  for (const auto& m : deleted.value) storage_.DeleteMediaFiles(m.ThumbnailPath, m.OriginalPath);
  // Counts records, not files: three records give 3, and an empty trash gives 0 rather than an
  // error.
  ok(c, Json{{"deleted", deleted.value.size()}});
}

}  // namespace kestrum::api
