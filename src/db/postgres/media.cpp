// Media records.

#include <cstdint>
#include <optional>

#include "db/byte_order.h"
#include "db/rows.h"
#include "db/postgres/pg.h"
#include "db/postgres/store.h"
#include "util/uuid.h"

namespace kestrum::db {


namespace {

// The SQLite store's upsert, statement for statement: a second filing of
// the same device and external id replaces thumbnail and dimensions, and
// position, place names and exif data only where the new value is present.
// One statement, so two nodes filing the same asset at once make one record.
//
// Its commit does not wait for the write-ahead log to reach the disk (the
// setting is local to the statement's own transaction), as SQLite's catalogue
// commits: a power cut may lose the last moments of registrations, never the
// database's consistency, and a lost record stays missing in the client's
// next sync check, which registers it again. Every other write keeps the
// database's own setting; the finalize of an original waits, and makes
// everything committed before it durable with it. With PostgreSQL beside the
// server on one core, waiting held each registration's count rows locked
// through a disk flush: about a third of the rate.
constexpr const char* kUpsertMedia =
    "INSERT INTO media AS cur (id, device_id, external_id, media_type, filename, mime_type, "
    "thumbnail_path, file_size, width, height, duration, latitude, longitude, province, city, "
    "country, address, exif_data, captured_at, year, month, day, has_thumbnail) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, "
    "$20, $21, $22, 1) "
    "ON CONFLICT (device_id, external_id) DO UPDATE SET "
    "has_thumbnail = 1, "
    "thumbnail_path = EXCLUDED.thumbnail_path, "
    "width = EXCLUDED.width, "
    "height = EXCLUDED.height, "
    "duration = EXCLUDED.duration, "
    "latitude = COALESCE(EXCLUDED.latitude, cur.latitude), "
    "longitude = COALESCE(EXCLUDED.longitude, cur.longitude), "
    "province = CASE WHEN EXCLUDED.province <> '' THEN EXCLUDED.province ELSE cur.province END, "
    "city = CASE WHEN EXCLUDED.city <> '' THEN EXCLUDED.city ELSE cur.city END, "
    "country = CASE WHEN EXCLUDED.country <> '' THEN EXCLUDED.country ELSE cur.country END, "
    "address = CASE WHEN EXCLUDED.address <> '' THEN EXCLUDED.address ELSE cur.address END, "
    "exif_data = CASE WHEN EXCLUDED.exif_data NOT IN ('{}', '') THEN EXCLUDED.exif_data "
    "ELSE cur.exif_data END "
    "RETURNING id, set_config('synchronous_commit', 'off', true)";
constexpr const char* kDeleteTrash =
    "DELETE FROM media WHERE is_trashed = 1 "
    "AND device_id IN (SELECT id FROM devices WHERE user_id = $1)";
// The batch as one bound array in the byte order of its ids (the order of
// idx_media_sync, so that consecutive lookups read the pages the last one
// read), each id with its place in the array; only ids that have a record
// come back. One statement text whatever the batch's length (prepared once
// per connection) and no limit on its length. The array is unnested in the
// select list, which hands its elements on one at a time, where unnest in
// FROM first copies them all into a tuple store. Plan: a nested loop over
// the array, each id an index-only lookup on idx_media_sync.
constexpr const char* kSyncCheck =
    "SELECT j.n, m.id, m.has_original "
    "FROM (SELECT unnest($1::text[]) AS v, generate_series(1, cardinality($1::text[])) AS n) j "
    "JOIN media m ON m.external_id = j.v AND m.device_id = $2";

// SQLITE_LIMIT_VARIABLE_NUMBER as Debian 12 builds SQLite.
constexpr size_t kSyncCheckArgumentLimit = 250000;

// An array literal of the ids: each element quoted, quote and backslash
// escaped.
std::string arrayLiteral(const std::vector<std::string>& ids) {
  size_t bytes = 2;
  for (const std::string& id : ids) bytes += id.size() + 3;
  std::string out;
  out.reserve(bytes + bytes / 8);
  out += '{';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (const char c : ids[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

Result<std::string> PostgresDB::CreateMedia(const Media& m) const {
  const std::string id = m.ID.empty() ? util::NewUUID() : m.ID;
  pg::Query q = pg::query(*db_, kUpsertMedia, id, m.DeviceID, m.ExternalID, m.MediaType, m.Filename,
                          m.MimeType, m.ThumbnailPath, m.FileSize, m.Width, m.Height, m.Duration,
                          m.Latitude, m.Longitude, m.Province, m.City, m.Country, m.Address,
                          m.ExifData, m.CapturedAt, m.Year, m.Month, m.Day);
  // The stored record's id: the existing one after an update.
  std::string stored;
  if (q.Next()) stored = q.Text(0);
  return {std::move(stored), q.error()};
}

Result<std::vector<Media>> PostgresDB::EmptyTrash(std::string_view user_id) const {
  static const std::string sql =
      std::string(kMediaSelect) + " WHERE d.user_id = $1 AND m.is_trashed = 1";
  std::vector<Media> trashed;
  {
    pg::Query q = pg::query(*db_, sql, user_id);
    while (q.Next()) trashed.push_back(ReadMedia(q));
    if (q.error()) return {std::vector<Media>(), q.error()};
  }
  // Only what was read is deleted: a record trashed through another node
  // after the read stays for the next emptying, its files with it.
  static const std::string del =
      "DELETE FROM media WHERE is_trashed = 1 AND id = ANY($1::text[]) "
      "AND device_id IN (SELECT id FROM devices WHERE user_id = $2)";
  std::vector<std::string> ids;
  ids.reserve(trashed.size());
  for (const Media& m : trashed) ids.push_back(m.ID);
  Error err = pg::exec(*db_, del, arrayLiteral(ids), user_id);
  return {std::move(trashed), err};
}

Result<SyncCheckResult> PostgresDB::SyncCheck(std::string_view device_id,
                                              const std::vector<std::string>& external_ids) const {
  SyncCheckResult out;
  if (external_ids.empty()) return {std::move(out), Error()};
  // The SQLite store's bound on a batch (its library's bound-argument limit,
  // one of which goes to the device id), kept so that a batch gets the same
  // answer on either engine.
  if (external_ids.size() + 1 > kSyncCheckArgumentLimit) return {SyncCheckResult(), Error("too many SQL variables")};
  // Ids go as they were registered: bytes PostgreSQL cannot keep (invalid
  // UTF-8, a NUL) become U+FFFD on the way in, for the registration and for
  // this lookup alike (see pg::Query::Bind). sent[k] is the place in the
  // batch of the k-th id sent.
  std::vector<std::string> ids;
  std::vector<uint32_t> sent;
  ids.reserve(external_ids.size());
  sent.reserve(external_ids.size());
  for (const uint32_t i : ByteOrder(external_ids)) {
    ids.push_back(external_ids[i]);
    sent.push_back(i);
  }
  // stored[i]: the i-th id of the batch has a record.
  std::vector<uint8_t> stored(external_ids.size());
  if (!ids.empty()) {
    pg::Query q(*db_, kSyncCheck);
    q.Bind(arrayLiteral(ids));
    q.Bind(device_id);
    while (q.Next()) {
      const int64_t n = q.Int(0);
      if (n < 1 || static_cast<size_t>(n) > sent.size()) continue;
      const uint32_t i = sent[static_cast<size_t>(n - 1)];
      stored[i] = 1;
      // Rows come in the array's order, which is the map's own.
      if (!q.Flag(2)) out.NeedOriginal.emplace_hint(out.NeedOriginal.end(), external_ids[i], q.Text(1));
    }
    if (q.error()) return {SyncCheckResult(), q.error()};
  }
  for (size_t i = 0; i < external_ids.size(); ++i) {
    if (!stored[i]) out.NeedMedia.push_back(external_ids[i]);
  }
  return {std::move(out), Error()};
}

}  // namespace kestrum::db
