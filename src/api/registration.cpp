// The sync check and media registration: how a client's library gets onto
// the server.

#include <unistd.h>

#include <cstdio>

#include "api/bind.h"
#include "api/handler.h"
#include "api/media_id.h"
#include "api/sync_body.h"
#include "db/media_json.h"
#include "http/form.h"
#include "util/numbers.h"

namespace kestrum::api {

void Handler::SyncCheck(http::Context& c) const {
  std::string device_id;
  std::vector<std::string> ids;
  bool have_ids = false;
  if (!bindSyncCheckBody(c.request.body, device_id, ids, have_ids) || device_id.empty() || !have_ids) {
    return fail(c, 400, "参数错误");
  }

  auto device = db_.GetDevice(device_id, userID(c));
  if (!device.ok()) return failStore(c, device.error);
  if (!device.value) return fail(c, 403, "设备不存在");

  auto result = db_.SyncCheck(device_id, ids);
  if (!result.ok()) return failStore(c, result.error);

  // Written straight into text: a batch of tens of thousands of ids gives
  // as many entries, and a JSON object tree finds each key by a linear search.
  std::string answer(kOkStart);
  answer.reserve(kOkStart.size() + 32 + c.request.body.size() + result.value.NeedOriginal.size() * 40);
  db::AppendSyncCheckJSON(answer, result.value);
  okWritten(c, std::move(answer));
}

namespace {

// The record a registration form describes, filed on the calendar date of
// its capture time in the offset the client sent (now when it sent none
// that reads). Numbers that do not read count as 0; a zero position is no
// position.
db::Media mediaFromForm(const http::Form& form) {
  util::Time captured;
  if (auto t = util::ParseRFC3339(form.Value("captured_at")); t.ok() && !t.value.IsZero()) {
    captured = t.value;
  } else {
    captured = util::Time::Now();
  }
  auto integer = [&form](const char* name) {
    util::ParsedInt p = util::ParseInt64(form.Value(name));
    return p.ok ? p.value : 0;
  };
  db::Media m;
  m.DeviceID = form.Value("device_id");
  m.ExternalID = form.Value("external_id");
  m.MediaType = form.Value("media_type");
  m.Filename = form.Value("filename");
  m.MimeType = form.Value("mime_type");
  m.FileSize = integer("file_size");
  m.Width = integer("width");
  m.Height = integer("height");
  m.Duration = util::ParseFloat64(form.Value("duration")).value_or(0);
  if (auto lat = util::ParseFloat64(form.Value("latitude")); lat && *lat != 0) m.Latitude = *lat;
  if (auto lon = util::ParseFloat64(form.Value("longitude")); lon && *lon != 0) m.Longitude = *lon;
  m.Province = form.Value("province");
  m.City = form.Value("city");
  m.Country = form.Value("country");
  m.Address = form.Value("address");
  m.ExifData = form.Value("exif_data");
  m.CapturedAt = captured;
  m.Year = captured.Year();
  m.Month = captured.Month();
  m.Day = captured.Day();
  return m;
}

}  // namespace

// Files m (a new asset: the first free id from its made-up one) and gives
// the stored record's id; the thumbnail's path follows the id filed.
Result<std::string> Handler::fileRecord(db::Media& m, bool is_new, std::string& path) const {
  const std::string base_id = m.ID;
  Result<std::string> filed;
  for (int attempt = 2;; ++attempt) {
    m.ThumbnailPath = storage::Storage::ThumbnailLink(m.DeviceID, m.Year, m.Month, m.Day, m.ID);
    filed = db_.CreateMedia(m);
    if (filed.ok() || !is_new || !filed.error.is(ErrorKind::kConflict) || attempt > 1000) break;
    m.ID = base_id + "-" + std::to_string(attempt);
    path = storage_.ThumbnailPath(m.DeviceID, m.Year, m.Month, m.Day, m.ID);
  }
  return filed;
}

void Handler::CreateMedia(http::Context& c) const {
  const http::Form form = http::ParseForm(c.request);
  db::Media m = mediaFromForm(form);
  if (m.ExternalID.empty() || m.DeviceID.empty() || m.MediaType.empty() || m.Filename.empty()) {
    return fail(c, 400, "缺少必要参数");
  }

  // The device's owner checked and the asset's record looked up in one read.
  // A known asset keeps its id; its old thumbnail link is noted so a file
  // left behind by a date change can be removed.
  auto target = db_.GetAssetTarget(m.DeviceID, userID(c), m.ExternalID);
  if (!target.ok()) return failStore(c, target.error);
  if (!target.value.deviceOwned) return fail(c, 403, "设备不存在");
  if (storageAway(c)) return;
  const std::string& previous_thumbnail = target.value.thumbnailPath;
  const bool is_new = target.value.mediaID.empty();

  const http::FormFile* thumbnail = form.File("thumbnail");
  if (!thumbnail) return fail(c, 400, "缺少缩略图文件");

  m.ID = is_new ? makeMediaID(m.DeviceID, m.ExternalID, m.CapturedAt) : target.value.mediaID;
  std::string path = storage_.ThumbnailPath(m.DeviceID, m.Year, m.Month, m.Day, m.ID);
  if (path.empty()) return fail(c, 500, "无法保存缩略图");

  // The thumbnail goes into place only once the record is filed, so an
  // asset whose made-up id clashes with another asset's never overwrites
  // that asset's thumbnail: it gets the next free id instead.
  const auto written = storage_.WriteTemporary("thumbnail", thumbnail->data);
  if (!written.ok()) return fail(c, 500, "无法保存缩略图");
  const std::string& staged = written.value;
  const std::string staged_rel = ".kestrum/tmp/" + staged.substr(staged.rfind('/') + 1);

  Result<std::string> filed = fileRecord(m, is_new, path);
  if (!filed.ok()) {
    storage_.RemoveUnderRoot(staged_rel);
    return failStore(c, filed.error);
  }
  if (storage_.MoveIntoPlace(staged, path)) {
    storage_.RemoveUnderRoot(staged_rel);
    return fail(c, 500, "无法保存缩略图");
  }
  if (storageLeft(c)) return;
  if (!previous_thumbnail.empty() && previous_thumbnail != m.ThumbnailPath) {
    storage_.DeleteMediaFiles(previous_thumbnail, "");
  }

  ok(c, Json{{"media_id", filed.value}});
}

}  // namespace kestrum::api
