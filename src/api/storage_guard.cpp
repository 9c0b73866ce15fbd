// The volume guard as the endpoints see it.

#include "api/handler.h"
#include "api/response.h"

namespace kestrum::api {

bool Handler::storageAway(http::Context& c) const {
  if (storage_.Available()) return false;
  // Not through fail: the guard itself logs once when the disk goes away;
  // a line with a stack trace per refused request would only bury that.
  writeJSON(c, 503, Json{{"code", 503}, {"msg", "存储不可用"}});
  return true;
}

bool Handler::storageLeft(http::Context& c) const {
  if (storage_.AvailableNow()) return false;
  writeJSON(c, 503, Json{{"code", 503}, {"msg", "存储不可用"}});
  return true;
}

}  // namespace kestrum::api
