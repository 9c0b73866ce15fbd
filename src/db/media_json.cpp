#include "db/media_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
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

namespace {

// Writes a record's text straight into memory that the caller made large
// enough: string literals of known length, numbers and times by their
// writers, texts copied or taken ready-escaped.
template <size_t N>
char* put(char* p, const char (&literal)[N]) {
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* putInt(char* p, int64_t v) { return std::to_chars(p, p + 20, v).ptr; }

constexpr size_t kDoubleMax = 64;  // room the JSON library's writer asks for
char* putDouble(char* p, double v) {
  if (!std::isfinite(v)) return put(p, "null");
  return nlohmann::detail::to_chars(p, p + kDoubleMax, v);
}

char* putCoordinate(char* p, const std::optional<double>& v) {
  return v ? putDouble(p, *v) : put(p, "null");
}

char* putTime(char* p, const util::Time& t) {
  *p++ = '"';
  p = util::WriteRFC3339(p, t);
  *p++ = '"';
  return p;
}

char* putBool(char* p, bool v) { return v ? put(p, "true") : put(p, "false"); }

}  // namespace

void AppendMediaJSON(std::string& out, const Media& m) {
  // The record's texts in member order, each either plain (copied between
  // quotes) or escaped by the JSON library beforehand, so that the room
  // needed is known before writing.
  const std::string* const texts[] = {
      &m.ID,           &m.DeviceID,     &m.DeviceName,   &m.DevicePlatform, &m.ExternalID,
      &m.MediaType,    &m.Filename,     &m.MimeType,     &m.ThumbnailPath,  &m.OriginalPath,
      &m.ThumbnailURL, &m.OriginalURL,  &m.Province,     &m.City,           &m.Country,
      &m.Address,      &m.ExifData,
  };
  constexpr size_t kTexts = std::size(texts);
  std::string escaped[kTexts];
  // Keys and punctuation (under 500 bytes), six integers, three doubles,
  // four flags and two times, then the texts.
  size_t room = 512 + 6 * 20 + 3 * kDoubleMax + 4 * 5 + 2 * (util::kTimeTextMax + 2);
  for (size_t i = 0; i < kTexts; ++i) {
    if (plainText(*texts[i])) {
      room += texts[i]->size() + 2;
    } else {
      appendString(escaped[i], *texts[i]);
      room += escaped[i].size();
    }
  }
  size_t next = 0;
  const auto text = [&](char* p) {
    const size_t i = next++;
    if (!escaped[i].empty()) return put(p, escaped[i]);
    *p++ = '"';
    p = put(p, *texts[i]);
    *p++ = '"';
    return p;
  };

  const size_t start = out.size();
  out.resize(start + room);
  char* p = out.data() + start;
  p = text(put(p, "{\"id\":"));
  p = text(put(p, ",\"device_id\":"));
  p = text(put(p, ",\"device_name\":"));
  p = text(put(p, ",\"device_platform\":"));
  p = text(put(p, ",\"external_id\":"));
  p = text(put(p, ",\"media_type\":"));
  p = text(put(p, ",\"filename\":"));
  p = text(put(p, ",\"mime_type\":"));
  p = text(put(p, ",\"thumbnail_path\":"));
  p = text(put(p, ",\"original_path\":"));
  p = text(put(p, ",\"thumbnail_url\":"));
  p = text(put(p, ",\"original_url\":"));
  p = putInt(put(p, ",\"file_size\":"), m.FileSize);
  p = putInt(put(p, ",\"width\":"), m.Width);
  p = putInt(put(p, ",\"height\":"), m.Height);
  p = putDouble(put(p, ",\"duration\":"), m.Duration);
  p = putCoordinate(put(p, ",\"latitude\":"), m.Latitude);
  p = putCoordinate(put(p, ",\"longitude\":"), m.Longitude);
  p = text(put(p, ",\"province\":"));
  p = text(put(p, ",\"city\":"));
  p = text(put(p, ",\"country\":"));
  p = text(put(p, ",\"address\":"));
  p = text(put(p, ",\"exif_data\":"));
  p = putTime(put(p, ",\"captured_at\":"), m.CapturedAt);
  p = putInt(put(p, ",\"year\":"), m.Year);
  p = putInt(put(p, ",\"month\":"), m.Month);
  p = putInt(put(p, ",\"day\":"), m.Day);
  p = putBool(put(p, ",\"is_liked\":"), m.IsLiked);
  p = putBool(put(p, ",\"is_trashed\":"), m.IsTrashed);
  p = putBool(put(p, ",\"has_thumbnail\":"), m.HasThumbnail);
  p = putBool(put(p, ",\"has_original\":"), m.HasOriginal);
  p = putTime(put(p, ",\"created_at\":"), m.CreatedAt);
  *p++ = '}';
  out.resize(static_cast<size_t>(p - out.data()));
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
