#include "db/media_json.h"

#include <charconv>

namespace kestrum::db {
namespace {

// Texts that need no escaping (printable ASCII without '"' and '\') are
// copied as they are; anything else goes through the JSON library, so
// escapes and the replacement of invalid UTF-8 stay exactly its own.
void appendString(std::string& out, const std::string& s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out.append(nlohmann::ordered_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendDouble(std::string& out, double v) { out.append(nlohmann::ordered_json(v).dump()); }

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

void AppendJSONString(std::string& out, const std::string& s) { appendString(out, s); }
void AppendJSONInt(std::string& out, int64_t v) { appendInt(out, v); }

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
  appendString(out, util::FormatRFC3339(m.CapturedAt));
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
  appendString(out, util::FormatRFC3339(m.CreatedAt));
  out.push_back('}');
}

}  // namespace kestrum::db
