// Browsing: the paged listing, the library summary and one record.

#include "api/handler.h"
#include "api/response.h"

namespace kestrum::api {

void Handler::GetMedia(http::Context& c) const {
  auto media = db_.GetMedia(c.Param("id"), userID(c));
  if (!media.ok()) return fail(c, 500, media.error.message());
  if (!media.value) return fail(c, 404, "不存在");
  ok(c, *media.value);
}

}  // namespace kestrum::api
