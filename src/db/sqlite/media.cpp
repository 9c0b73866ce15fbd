// Media records.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "db/sqlite/store.h"
#include "db/byte_order.h"
#include "db/listing_marks.h"
#include "db/sqlite/id_list.h"
#include "db/rows.h"
#include "util/uuid.h"

namespace kestrum::db {

namespace {

// A second filing of the same device and external id updates the record in
// place: the thumbnail and dimensions are replaced, position, place names
// and exif data only where the new value is present; id, capture time and
// date, size, type, marks and original stay.
constexpr const char* kUpsertMedia =
    "INSERT INTO media (id, device_id, external_id, media_type, filename, mime_type, "
    "thumbnail_path, file_size, width, height, duration, latitude, longitude, province, city, "
    "country, address, exif_data, captured_at, year, month, day, has_thumbnail) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1) "
    "ON CONFLICT(device_id, external_id) DO UPDATE SET "
    "has_thumbnail = 1, "
    "thumbnail_path = excluded.thumbnail_path, "
    "width = excluded.width, "
    "height = excluded.height, "
    "duration = excluded.duration, "
    "latitude = COALESCE(excluded.latitude, latitude), "
    "longitude = COALESCE(excluded.longitude, longitude), "
    "province = CASE WHEN excluded.province != '' THEN excluded.province ELSE province END, "
    "city = CASE WHEN excluded.city != '' THEN excluded.city ELSE city END, "
    "country = CASE WHEN excluded.country != '' THEN excluded.country ELSE country END, "
    "address = CASE WHEN excluded.address != '' THEN excluded.address ELSE address END, "
    "exif_data = CASE WHEN excluded.exif_data NOT IN ('{}', '') THEN excluded.exif_data "
    "ELSE exif_data END";
constexpr const char* kMediaIDByExternal =
    "SELECT id FROM media WHERE device_id = ? AND external_id = ?";
constexpr const char* kDeleteTrash =
    "DELETE FROM media WHERE is_trashed = 1 "
    "AND device_id IN (SELECT id FROM devices WHERE user_id = ?)";
constexpr const char* kSyncCheck =
    "SELECT id, external_id, has_thumbnail, has_original FROM media "
    "WHERE device_id = ? AND external_id IN (";

// The batch as one list bound by pointer (id_list, see id_list.h): one row
// per stored id, in the order the list is walked, its place in the batch in
// j.key beside the record, read from the index alone (named: the unique
// key's index would serve the join too, and read each record's row); ids
// without a record give no row. CROSS JOIN keeps the list outside. Plan:
//   SCAN j VIRTUAL TABLE INDEX 1:
//   SEARCH m USING COVERING INDEX idx_media_sync (device_id=? AND external_id=?)
// One statement text whatever the batch's length, so it is prepared once
// per connection.
constexpr const char* kSyncCheckList =
    "SELECT j.key, m.id, m.has_original FROM id_list(?) j "
    "CROSS JOIN media m INDEXED BY idx_media_sync ON m.device_id = ? AND m.external_id = j.value";

// Batches of this many ids or more keep the one-placeholder-per-id statement,
// whose answer beyond SQLite's bound-argument limit (32766 arguments: the
// device id and 32765 ids) is the database's "too many SQL variables".
constexpr size_t kSyncCheckArgumentLimit = 32766;

// The sync check with one placeholder per id (see kSyncCheckArgumentLimit).
Result<SyncCheckResult> syncCheckInList(Pool& pool, std::string_view device_id,
                                        const std::vector<std::string>& external_ids) {
  std::string sql = kSyncCheck;
  for (size_t i = 0; i < external_ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";

  std::unordered_map<std::string, state> stored;
  {
    // The text depends on the batch length: prepared for this call only.
    Query q(pool, sql, /*cache=*/false);
    q.Bind(device_id);
    for (const std::string& id : external_ids) q.Bind(id);
    while (q.Next()) stored[q.Text(1)] = state{q.Text(0), q.Flag(2), q.Flag(3)};
    if (q.error()) return {SyncCheckResult(), q.error()};
  }

  SyncCheckResult out;
  for (const std::string& id : external_ids) {
    auto it = stored.find(id);
    if (it == stored.end()) {
      out.NeedMedia.push_back(id);
    } else if (!it->second.hasOriginal) {
      out.NeedOriginal[id] = it->second.mediaID;
    }
  }
  return {std::move(out), Error()};
}

}  // namespace

Result<std::string> SQLiteDB::CreateMedia(const Media& m) const {
  const std::string id = m.ID.empty() ? util::NewUUID() : m.ID;
  Error err = exec(*db_, kUpsertMedia, id, m.DeviceID, m.ExternalID, m.MediaType, m.Filename,
                   m.MimeType, m.ThumbnailPath, m.FileSize, m.Width, m.Height, m.Duration,
                   m.Latitude, m.Longitude, m.Province, m.City, m.Country, m.Address, m.ExifData,
                   m.CapturedAt, m.Year, m.Month, m.Day);
  marks_->changed();
  if (err) return {std::string(), err};
  // After an update the stored record keeps its own id, which may differ
  // from the one filed. A failed read is reported: an empty id is no answer.
  Query q = query(*db_, kMediaIDByExternal, m.DeviceID, m.ExternalID);
  std::string stored;
  if (q.Next()) stored = q.Text(0);
  return {std::move(stored), q.error()};
}

Result<std::vector<Media>> SQLiteDB::EmptyTrash(std::string_view user_id) const {
  static const std::string sql =
      std::string(kMediaSelect) + " WHERE d.user_id = ? AND m.is_trashed = 1";
  std::vector<Media> trashed;
  {
    // The read is finished and its connection given back before the delete.
    Query q = query(*db_, sql, user_id);
    while (q.Next()) trashed.push_back(ReadMedia(q));
    // Deleting after a failed read would remove records the caller never
    // sees, leaving their files behind for good.
    if (q.error()) return {std::vector<Media>(), q.error()};
  }
  Error err = exec(*db_, kDeleteTrash, user_id);
  marks_->changed();
  return {std::move(trashed), err};
}

Result<SyncCheckResult> SQLiteDB::SyncCheck(std::string_view device_id,
                                      const std::vector<std::string>& external_ids) const {
  SyncCheckResult out;
  if (external_ids.empty()) return {std::move(out), Error()};

  // Past the argument limit: the statement with one placeholder per id,
  // and its error.
  if (external_ids.size() + 1 > kSyncCheckArgumentLimit) {
    return syncCheckInList(*db_, device_id, external_ids);
  }

  // The ids go to the database in the index's own order (bytes, as the
  // BINARY collation compares them): the lookups then walk the index from
  // one end to the other, each of its pages read once, instead of jumping
  // about a file much larger than the page cache. Each row's key is the id's
  // place in the batch.
  const std::vector<uint32_t> order = ByteOrder(external_ids);
  const IdList batch{&external_ids, &order};

  // stored[i]: the i-th id of the batch has a record. The rows come in the
  // batch's byte order, which is the map's own: each entry goes in at the
  // end, without a search.
  std::vector<uint8_t> stored(external_ids.size());
  {
    Query q(*db_, kSyncCheckList);
    batch.BindTo(q);
    q.Bind(device_id);
    while (q.Next()) {
      const int64_t i = q.Int(0);
      if (i < 0 || static_cast<size_t>(i) >= stored.size()) continue;
      stored[static_cast<size_t>(i)] = 1;
      if (!q.Flag(2)) out.NeedOriginal.emplace_hint(out.NeedOriginal.end(), external_ids[static_cast<size_t>(i)], q.Text(1));
    }
    if (q.error()) return {SyncCheckResult(), q.error()};
  }

  for (size_t i = 0; i < external_ids.size(); ++i) {
    if (!stored[i]) out.NeedMedia.push_back(external_ids[i]);
  }
  return {std::move(out), Error()};
}

}  // namespace kestrum::db
