#pragma once
// The records of the metadata store. Plain values: the store fills a fresh
// one per call and hands it over; callers own what they get.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// What filing one of a device's assets needs to know first: whether the
// device is the user's, and the asset's record on it (its id and thumbnail
// link) when the device has one.
struct AssetTarget {
  bool deviceOwned = false;
  std::string mediaID;  // empty: the device has no record of the asset
  std::string thumbnailPath;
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

// One staged chunk's recorded digest, as the store shows it to a visitor:
// the text lives only as long as the call.
struct ChunkDigest {
  int64_t Index = 0;
  std::string_view Sha256;  // 64 lower-case hex digits
  int64_t Size = 0;
};

// The browsing filter of the listing (ListMedia) and the summary (GetMeta).
// Passed by value: the store applies its paging defaults to its own copy.
// A field counts as absent when it is empty text, an integer of 0 or below,
// false (HasLocation) or nullopt (Liked). UserID and Trashed always apply.
// Texts match exactly (case-sensitive, untrimmed).
struct MediaFilter {
  std::string UserID;
  std::string DeviceID;
  std::string MediaType;
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;
  std::string City;
  std::string Country;
  std::string Address;
  bool HasLocation = false;    // latitude set (the longitude is not looked at)
  std::optional<bool> Liked;   // nullopt: liked and not liked alike
  bool Trashed = false;        // true lists the trash, false everything else
  int64_t Page = 0;            // below 1 reads page 1
  int64_t PerPage = 0;         // below 1 reads 30; no upper bound
};

// One page of a listing: the records of the page, newest capture first, and
// the number of records that match the filter on all pages.
struct ListResult {
  std::vector<Media> items;
  int64_t total = 0;
};

// The library summary of one user for one filter; see DB::GetMeta for which
// filter fields each figure honours. Empty lists serialise as [] (Years) or
// null (Cities, Addresses, DeviceCounts).
struct MonthMeta {
  int64_t Month = 0;
  int64_t Count = 0;
};

struct YearMeta {
  int64_t Year = 0;
  int64_t Count = 0;              // sum of the months' counts
  std::vector<MonthMeta> Months;  // newest month first, never empty
};

struct CityMeta {
  std::string Country;  // "" where the records have none
  std::string City;     // never ""
  int64_t Count = 0;
};

struct AddressMeta {
  std::string City;     // may be ""
  std::string Address;  // never ""
  int64_t Count = 0;
};

struct DeviceCount {
  std::string DeviceID;
  int64_t Count = 0;
};

struct MediaMeta {
  std::vector<YearMeta> Years;             // newest year first
  std::vector<CityMeta> Cities;            // most records first
  std::vector<AddressMeta> Addresses;      // by city, then most records first
  int64_t Total = 0;                       // not trashed, whatever the filter
  int64_t LikedCount = 0;                  // liked and not trashed, whatever the filter
  int64_t TrashedCount = 0;                // trashed, whatever the filter
  int64_t PhotoCount = 0;
  int64_t VideoCount = 0;
  int64_t LivePhotoCount = 0;
  int64_t LocationCount = 0;
  std::vector<DeviceCount> DeviceCounts;
};

// JSON forms (nlohmann ADL hooks). Records keep declaration order, so they
// are written into ordered_json only.
// True for a SHA-256 as the store records it: 64 lower-case hex digits.
bool IsDigestHex(std::string_view s);

void to_json(nlohmann::ordered_json& j, const Device& d);
void to_json(nlohmann::ordered_json& j, const Media& m);
void to_json(nlohmann::ordered_json& j, const MonthMeta& m);
void to_json(nlohmann::ordered_json& j, const YearMeta& y);
void to_json(nlohmann::ordered_json& j, const CityMeta& c);
void to_json(nlohmann::ordered_json& j, const AddressMeta& a);
void to_json(nlohmann::ordered_json& j, const DeviceCount& d);
void to_json(nlohmann::ordered_json& j, const MediaMeta& m);

}  // namespace kestrum::db
