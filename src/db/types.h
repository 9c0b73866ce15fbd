#pragma once
// The records of the metadata store. Plain values: the store fills a fresh
// one per call and hands it over; callers own what they get.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/time.h"

namespace kestrum::db {

// A user listed in the configuration. Never leaves the server as such, so it
// has no JSON form.
struct User {
  std::string ID;
  std::string Username;
  std::string PasswordHash;  // bcrypt
  util::Time CreatedAt;      // column default, UTC
};

// A registered device of one user. JSON: id, user_id, name, platform,
// created_at (RFC 3339).
struct Device {
  std::string ID;  // random UUID, or the id the client chose
  std::string UserID;
  std::string Name;
  std::string Platform;
  util::Time CreatedAt;  // zero in the records that CreateDevice/UpsertDevice return
};

// One asset of one device. JSON carries every field, in this order, under
// its snake_case name; latitude/longitude are null when absent.
struct Media {
  std::string ID;
  std::string DeviceID;
  std::string DeviceName;      // joined in from devices when read; not stored
  std::string DevicePlatform;  // likewise
  std::string ExternalID;      // the client's own id; unique per device
  std::string MediaType;
  std::string Filename;
  std::string MimeType;
  std::string ThumbnailPath;  // link under "/files/"
  std::string OriginalPath;   // link under "/files/"; "" until the original arrives
  std::string ThumbnailURL;   // copy of ThumbnailPath, filled when read
  std::string OriginalURL;    // copy of OriginalPath, filled when read
  int64_t FileSize = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  double Duration = 0;
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  std::string Province;
  std::string City;
  std::string Country;
  std::string Address;
  std::string ExifData;   // opaque client text; "{}" counts as empty
  util::Time CapturedAt;  // keeps the offset the client sent
  int64_t Year = 0;       // calendar date of CapturedAt in its own offset
  int64_t Month = 0;
  int64_t Day = 0;
  bool IsLiked = false;
  bool IsTrashed = false;
  bool HasThumbnail = false;
  bool HasOriginal = false;
  util::Time CreatedAt;  // column default, UTC
};

// What the server holds for one asset.
struct state {
  std::string mediaID;
  bool hasThumbnail = false;
  bool hasOriginal = false;
};

// The answer of a sync check. NeedMedia keeps the order (and duplicates) of
// the request; NeedOriginal is keyed by external id, so it iterates (and
// serialises) in key order.
struct SyncCheckResult {
  std::vector<std::string> NeedMedia;
  std::map<std::string, std::string> NeedOriginal;
};

// One chunked upload of an original. Internal: no JSON form.
struct UploadSession {
  std::string ID;  // random UUID; clients call it upload_id
  std::string MediaID;
  int64_t TotalChunks = 0;
  int64_t FileSize = 0;  // as announced by the client
  std::string Filename;
  std::string Status;    // "pending" or "complete"
  util::Time CreatedAt;  // zero in the record CreateUploadSession returns
};

// JSON forms (nlohmann ADL hooks). Records keep declaration order, so they
// are written into ordered_json only.
void to_json(nlohmann::ordered_json& j, const Device& d);
void to_json(nlohmann::ordered_json& j, const Media& m);

}  // namespace kestrum::db
