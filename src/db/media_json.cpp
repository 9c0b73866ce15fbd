#include "db/media_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrum::db {
namespace {

// True when every byte of s is printable ASCII other than '"' and '\\',
// which JSON carries as it is. Eight bytes at a time: a page holds some 700
// texts.
bool plainText(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero when some byte of x is zero (exact as a yes/no answer).
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    // A byte below 0x20; a byte from 0x7f up (its top bit, or 0x7f + 1's);
    // a quote; a backslash.
    const uint64_t bad = ((x - 0x20 * kOnes) & ~x & kHigh) | ((x | (x + kOnes)) & kHigh) |
                         hasZero(x ^ ('"' * kOnes)) | hasZero(x ^ ('\\' * kOnes));
    if (bad != 0) return false;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

// Texts that need no escaping are copied as they are; anything else goes
// through the JSON library, so escapes and the replacement of invalid UTF-8
// stay exactly its own.
void appendString(std::string& out, std::string_view s) {
  if (plainText(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out.append(nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The JSON library's own number writer, as its dump() calls it for a
// double, without a JSON value and a string around it.
void appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(end - buf));
}

void appendCoordinate(std::string& out, const std::optional<double>& v) {
  if (v) appendDouble(out, *v);
  else out.append("null");
}

void key(std::string& out, const char* k, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) { appendString(out, s); }
void AppendJSONInt(std::string& out, int64_t v) { appendInt(out, v); }

void AppendSyncCheckJSON(std::string& out, const SyncCheckResult& r) {
  out.append("{\"need_media\":[");
  for (size_t i = 0; i < r.NeedMedia.size(); ++i) {
    if (i) out.push_back(',');
    appendString(out, r.NeedMedia[i]);
  }
  out.append("],\"need_original\":{");
  bool first = true;
  for (const auto& [external, media] : r.NeedOriginal) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, external);
    out.push_back(':');
    appendString(out, media);
  }
  out.append("}}");
}

void AppendMediaJSON(std::string& out, const Media& m) {
  out.push_back('{');
  const std::pair<const char*, const std::string*> texts[] = {
      {"id", &m.ID},
      {"device_id", &m.DeviceID},
      {"device_name", &m.DeviceName},
      {"device_platform", &m.DevicePlatform},
      {"external_id", &m.ExternalID},
      {"media_type", &m.MediaType},
      {"filename", &m.Filename},
      {"mime_type", &m.MimeType},
      {"thumbnail_path", &m.ThumbnailPath},
      {"original_path", &m.OriginalPath},
      {"thumbnail_url", &m.ThumbnailURL},
      {"original_url", &m.OriginalURL},
  };
  bool first = true;
  for (const auto& [k, v] : texts) {
    key(out, k, first);
    first = false;
    appendString(out, *v);
  }
  key(out, "file_size");
  appendInt(out, m.FileSize);
  key(out, "width");
  appendInt(out, m.Width);
  key(out, "height");
  appendInt(out, m.Height);
  key(out, "duration");
  appendDouble(out, m.Duration);
  key(out, "latitude");
  appendCoordinate(out, m.Latitude);
  key(out, "longitude");
  appendCoordinate(out, m.Longitude);
  for (const auto& [k, v] : {std::pair{"province", &m.Province}, {"city", &m.City}, {"country", &m.Country},
                             {"address", &m.Address}, {"exif_data", &m.ExifData}}) {
    key(out, k);
    appendString(out, *v);
  }
  key(out, "captured_at");
  out.push_back('"');
  util::AppendRFC3339(out, m.CapturedAt);
  out.push_back('"');
  key(out, "year");
  appendInt(out, m.Year);
  key(out, "month");
  appendInt(out, m.Month);
  key(out, "day");
  appendInt(out, m.Day);
  for (const auto& [k, v] : {std::pair{"is_liked", m.IsLiked}, {"is_trashed", m.IsTrashed},
                             {"has_thumbnail", m.HasThumbnail}, {"has_original", m.HasOriginal}}) {
    key(out, k);
    out.append(v ? "true" : "false");
  }
  key(out, "created_at");
  out.push_back('"');
  util::AppendRFC3339(out, m.CreatedAt);
  out.push_back('"');
  out.push_back('}');
}

void AppendMetaJSON(std::string& out, const MediaMeta& m) {
  // Lists of entries in member order; cities, addresses and device counts
  // are null when empty, the years never.
  auto list = [&](const char* k, const auto& v, bool null_when_empty, auto&& entry) {
    key(out, k, std::string_view(k) == "years");  // first member of the summary
    if (v.empty() && null_when_empty) {
      out.append("null");
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('{');
      entry(v[i]);
      out.push_back('}');
    }
    out.push_back(']');
  };
  auto number = [&](const char* k, int64_t v, bool first = false) {
    key(out, k, first);
    appendInt(out, v);
  };
  auto text = [&](const char* k, const std::string& v) {
    key(out, k);
    appendString(out, v);
  };
  out.reserve(out.size() + 256 + m.Addresses.size() * 64 + m.Cities.size() * 64);
  out.push_back('{');
  list("years", m.Years, false, [&](const YearMeta& y) {
    number("year", y.Year, true);
    number("count", y.Count);
    list("months", y.Months, false, [&](const MonthMeta& mo) {
      number("month", mo.Month, true);
      number("count", mo.Count);
    });
  });
  list("cities", m.Cities, true, [&](const CityMeta& c) {
    key(out, "country", true);
    appendString(out, c.Country);
    text("city", c.City);
    number("count", c.Count);
  });
  list("addresses", m.Addresses, true, [&](const AddressMeta& a) {
    key(out, "city", true);
    appendString(out, a.City);
    text("address", a.Address);
    number("count", a.Count);
  });
  number("total", m.Total);
  number("liked_count", m.LikedCount);
  number("trashed_count", m.TrashedCount);
  number("photo_count", m.PhotoCount);
  number("video_count", m.VideoCount);
  number("live_photo_count", m.LivePhotoCount);
  number("location_count", m.LocationCount);
  list("device_counts", m.DeviceCounts, true, [&](const DeviceCount& d) {
    key(out, "device_id", true);
    appendString(out, d.DeviceID);
    number("count", d.Count);
  });
  out.push_back('}');
}

}  // namespace kestrum::db
