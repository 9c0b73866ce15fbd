// The JSON forms of the store's records, the same whichever engine read them.

#include "db/types.h"

#include <array>

namespace kestrum::db {

// Refuses a wrong length before any lookup, then ANDs a table entry for each of the 64 bytes. A
// text of 64 times "A" has the right length but fails, since upper-case digits have no entry in
// the table.
bool IsDigestHex(std::string_view s) {
  // Built once at compile time: 256 entries, true for the sixteen digits, so each byte value has a
  // slot and the lookup needs no range check.
  static constexpr auto kHex = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("0123456789abcdef")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  if (s.size() != 64) return false;
  bool ok = true;
  // Where plain char is signed, a byte such as 0xC3 would give a negative index; the cast keeps it
  // within 0 to 255.
  for (char c : s) ok &= kHex[static_cast<unsigned char>(c)];
  return ok;
}

// Each inner pair starts with a string, which is what makes nlohmann build an object here and not
// an array of arrays.
void to_json(nlohmann::ordered_json& j, const Device& d) {
  j = nlohmann::ordered_json{{"id", d.ID},
                             {"user_id", d.UserID},
                             {"name", d.Name},
                             {"platform", d.Platform},
                             {"created_at", util::FormatRFC3339(d.CreatedAt)}};
}

// ordered_json writes keys in the order they are first assigned, so moving a line here changes the
// output clients see.
void to_json(nlohmann::ordered_json& j, const Media& m) {
  // Tests for presence, not for zero: a latitude of 0.0 on the equator stays a number, and an
  // unset one becomes null. Both branches are wrapped because the conditional needs one common
  // type.
  auto coordinate = [](const std::optional<double>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j = nlohmann::ordered_json::object();
  j["id"] = m.ID;
  j["device_id"] = m.DeviceID;
  j["device_name"] = m.DeviceName;
  j["device_platform"] = m.DevicePlatform;
  j["external_id"] = m.ExternalID;
  j["media_type"] = m.MediaType;
  j["filename"] = m.Filename;
  j["mime_type"] = m.MimeType;
  j["thumbnail_path"] = m.ThumbnailPath;
  j["original_path"] = m.OriginalPath;
  j["thumbnail_url"] = m.ThumbnailURL;
  j["original_url"] = m.OriginalURL;
  j["file_size"] = m.FileSize;
  j["width"] = m.Width;
  j["height"] = m.Height;
  j["duration"] = m.Duration;
  j["latitude"] = coordinate(m.Latitude);
  j["longitude"] = coordinate(m.Longitude);
  j["province"] = m.Province;
  j["city"] = m.City;
  j["country"] = m.Country;
  j["address"] = m.Address;
  // Goes out as a JSON string, not as a nested object: the text {} appears in quotes, and nothing
  // here checks that it parses.
  j["exif_data"] = m.ExifData;
  j["captured_at"] = util::FormatRFC3339(m.CapturedAt);
  j["year"] = m.Year;
  j["month"] = m.Month;
  j["day"] = m.Day;
  j["is_liked"] = m.IsLiked;
  j["is_trashed"] = m.IsTrashed;
  j["has_thumbnail"] = m.HasThumbnail;
  j["has_original"] = m.HasOriginal;
  j["created_at"] = util::FormatRFC3339(m.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const MonthMeta& m) {
  j = nlohmann::ordered_json::object();
  j["month"] = m.Month;
  j["count"] = m.Count;
}

void to_json(nlohmann::ordered_json& j, const YearMeta& y) {
  j = nlohmann::ordered_json::object();
  j["year"] = y.Year;
  j["count"] = y.Count;
  // The vector conversion calls the MonthMeta overload for each element and keeps the vector's
  // order.
  j["months"] = y.Months;
}

void to_json(nlohmann::ordered_json& j, const CityMeta& c) {
  j = nlohmann::ordered_json::object();
  j["country"] = c.Country;
  j["city"] = c.City;
  j["count"] = c.Count;
}

void to_json(nlohmann::ordered_json& j, const AddressMeta& a) {
  j = nlohmann::ordered_json::object();
  j["city"] = a.City;
  j["address"] = a.Address;
  j["count"] = a.Count;
}

void to_json(nlohmann::ordered_json& j, const DeviceCount& d) {
  j = nlohmann::ordered_json::object();
  j["device_id"] = d.DeviceID;
  j["count"] = d.Count;
}

void to_json(nlohmann::ordered_json& j, const MediaMeta& m) {
  // Clients tell "no places" from an empty year list by these nulls.
  auto list_or_null = [](const auto& v) {
    // Both results must be of the same type, so the list is converted here; its elements go
    // through their own to_json overloads above.
    return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
  };
  j = nlohmann::ordered_json::object();
  j["years"] = nlohmann::ordered_json(m.Years);  // [] when empty
  j["cities"] = list_or_null(m.Cities);
  j["addresses"] = list_or_null(m.Addresses);
  j["total"] = m.Total;
  j["liked_count"] = m.LikedCount;
  j["trashed_count"] = m.TrashedCount;
  j["photo_count"] = m.PhotoCount;
  j["video_count"] = m.VideoCount;
  j["live_photo_count"] = m.LivePhotoCount;
  j["location_count"] = m.LocationCount;
  j["device_counts"] = list_or_null(m.DeviceCounts);
}

}  // namespace kestrum::db
