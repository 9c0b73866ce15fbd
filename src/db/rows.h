#pragma once
// The row readers, written once over both engines' query wrappers (whose
// column readers mirror each other: Text, Int, Double, OptDouble, Flag,
// Time, IsNull). Each reader names the columns it expects, in order, beside
// the select list that gives them. Internal to db/.
//
// A new column of a record means: its member in types.h, its place in the
// select list and the reader here, and its column in each engine's schema
// (sqlite/schema.cpp, postgres/schema.cpp).

#include <optional>

#include "db/types.h"

namespace kestrum::db {

// users: id, username, password_hash, created_at.
template <class Q>
User ReadUser(const Q& q) {
  return User{q.Text(0), q.Text(1), q.Text(2), q.Time(3)};
}

// devices: id, user_id, name, platform, created_at.
template <class Q>
Device ReadDevice(const Q& q) {
  return Device{q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Time(4)};
}

// upload_sessions: id, media_id, total_chunks, file_size, filename, status,
// created_at.
template <class Q>
UploadSession ReadUploadSession(const Q& q) {
  return UploadSession{q.Text(0), q.Text(1), q.Int(2), q.Int(3), q.Text(4), q.Text(5), q.Time(6)};
}

// The thirty columns ReadMedia reads, in its order, from media m joined with
// its device d (which supplies name and platform, and holds a read to one
// user through d.user_id).
#define KESTRUM_MEDIA_COLUMNS                                                                   \
  "m.id, m.device_id, d.name, d.platform, m.external_id, m.media_type, m.filename, "             \
  "m.mime_type, m.thumbnail_path, m.original_path, m.file_size, m.width, m.height, m.duration, " \
  "m.latitude, m.longitude, m.province, m.city, m.country, m.address, m.exif_data, "             \
  "m.captured_at, m.year, m.month, m.day, m.is_liked, m.is_trashed, m.has_thumbnail, "           \
  "m.has_original, m.created_at"
inline constexpr const char* kMediaColumns = KESTRUM_MEDIA_COLUMNS;
inline constexpr int kMediaColumnCount = 30;
// Every query that returns records starts with this and appends its own
// " WHERE ..." (or joins) to it.
inline constexpr const char* kMediaSelect =
    "SELECT " KESTRUM_MEDIA_COLUMNS " FROM media m JOIN devices d ON m.device_id = d.id";

// Reads the current row of a query over kMediaSelect. Flags are true only
// for a stored 1; NULL coordinates become absent; the URL fields are copies
// of the paths.
template <class Q>
Media ReadMedia(const Q& q) {
  Media m;
  m.ID = q.Text(0);
  m.DeviceID = q.Text(1);
  m.DeviceName = q.Text(2);
  m.DevicePlatform = q.Text(3);
  m.ExternalID = q.Text(4);
  m.MediaType = q.Text(5);
  m.Filename = q.Text(6);
  m.MimeType = q.Text(7);
  m.ThumbnailPath = q.Text(8);
  m.OriginalPath = q.Text(9);
  m.FileSize = q.Int(10);
  m.Width = q.Int(11);
  m.Height = q.Int(12);
  m.Duration = q.Double(13);
  m.Latitude = q.OptDouble(14);
  m.Longitude = q.OptDouble(15);
  m.Province = q.Text(16);
  m.City = q.Text(17);
  m.Country = q.Text(18);
  m.Address = q.Text(19);
  m.ExifData = q.Text(20);
  m.CapturedAt = q.Time(21);
  m.Year = q.Int(22);
  m.Month = q.Int(23);
  m.Day = q.Int(24);
  m.IsLiked = q.Flag(25);
  m.IsTrashed = q.Flag(26);
  m.HasThumbnail = q.Flag(27);
  m.HasOriginal = q.Flag(28);
  m.CreatedAt = q.Time(29);
  m.ThumbnailURL = m.ThumbnailPath;
  m.OriginalURL = m.OriginalPath;
  return m;
}

}  // namespace kestrum::db
