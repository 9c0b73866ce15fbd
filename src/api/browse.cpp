// Browsing: the paged listing, the library summary and one record.

#include "api/handler.h"
#include "api/response.h"

#include "db/media_json.h"
#include "util/numbers.h"

namespace kestrum::api {

namespace {

// Query parameters never fail a request: each kind falls back as below.
std::string text(const http::Request& r, const char* name) { return r.Query(name).value_or(""); }

int64_t integerValue(const std::string& v) {
  // An overflowing value counts as the nearest end of the range.
  // ParseInt64 gives 0 for text that is no number and the clamped end on
  // overflow.
  return util::ParseInt64(v).value;
}

int64_t integer(const http::Request& r, const char* name) {
  const std::string v = text(r, name);
  return v.empty() ? 0 : integerValue(v);
}

bool flag(const http::Request& r, const char* name) { return r.Query(name) == "true"; }

std::optional<bool> liked(const http::Request& r) {
  if (r.Query("liked") == "true") return true;
  return std::nullopt;
}

int64_t paging(const http::Request& r, const char* name, const char* absent) {
  return integerValue(r.Query(name).value_or(absent));
}

}  // namespace

void Handler::ListMedia(http::Context& c) const {
  const http::Request& r = c.request;
  db::MediaFilter f;
  f.UserID = userID(c);
  f.DeviceID = text(r, "device_id");
  f.MediaType = text(r, "type");
  f.Year = integer(r, "year");
  f.Month = integer(r, "month");
  f.Day = integer(r, "day");
  f.City = text(r, "city");
  f.Country = text(r, "country");
  f.Address = text(r, "address");
  f.HasLocation = flag(r, "has_location");
  f.Liked = liked(r);
  f.Trashed = flag(r, "trashed");
  f.Page = paging(r, "page", "1");
  f.PerPage = paging(r, "per_page", "30");

  auto page = db_.ListMedia(f);
  if (!page.ok()) return failStore(c, page.error);

  // The reply echoes the handler's own page and per page, not the store's
  // adjusted ones. Keys in alphabetical order. Pages are written straight
  // into the envelope's text: they are the busiest answer of the server.
  const auto& items = page.value.items;
  std::string body(kOkStart);
  body.reserve(body.size() + items.size() * 1024 + 96);
  body += "{\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) body.push_back(',');
    db::AppendMediaJSON(body, items[i]);
  }
  body += "],\"page\":";
  db::AppendJSONInt(body, f.Page);
  body += ",\"per_page\":";
  db::AppendJSONInt(body, f.PerPage);
  body += ",\"total\":";
  db::AppendJSONInt(body, page.value.total);
  body += '}';
  okWritten(c, std::move(body));
}

void Handler::GetMediaMeta(http::Context& c) const {
  const http::Request& r = c.request;
  db::MediaFilter f;
  f.UserID = userID(c);
  f.DeviceID = text(r, "device_id");
  f.MediaType = text(r, "type");
  f.Trashed = flag(r, "trashed");
  f.Year = integer(r, "year");
  f.Month = integer(r, "month");
  f.Liked = liked(r);

  auto meta = db_.GetMeta(f);
  if (!meta.ok()) return failStore(c, meta.error);
  // Written straight into text: a large library's address list alone has
  // tens of thousands of entries.
  std::string body(kOkStart);
  db::AppendMetaJSON(body, meta.value);
  okWritten(c, std::move(body));
}

void Handler::GetMedia(http::Context& c) const {
  auto media = db_.GetMedia(c.Param("id"), userID(c));
  if (!media.ok()) return failStore(c, media.error);
  if (!media.value) return fail(c, 404, "不存在");
  ok(c, *media.value);
}

}  // namespace kestrum::api
