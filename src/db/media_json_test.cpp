#include "db/media_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrum::db {
namespace {

// The page writer must give exactly the text of the record's JSON form.
TEST(MediaJSONWriterTest, SameTextAsTheJSONForm) {
  Media full;
  full.ID = "d1-ABCD1234-scs6q0";
  full.DeviceID = "d1";
  full.DeviceName = "Ann's \"phone\"\n";
  full.DevicePlatform = "ios";
  full.ExternalID = "ABCD1234/L0/001";
  full.MediaType = "photo";
  full.Filename = "IMG_0001.HEIC";
  full.MimeType = "image/heic";
  full.ThumbnailPath = full.ThumbnailURL = "/files/thumbnails/d1/2024/05/01/d1-ABCD1234-scs6q0.jpg";
  full.FileSize = 123456789012;
  full.Width = -1;
  full.Height = 3024;
  full.Duration = 12.5;
  full.Latitude = 30.25;
  full.Longitude = 0.1;
  full.Province = "浙江";
  full.City = "杭州\x01";
  full.Address = std::string("bad \xff\xfe utf-8");
  full.ExifData = R"({"Make":"X","a\b":1})";
  full.CapturedAt = util::ParseRFC3339("2024-05-01T08:30:00.123+08:00").value;
  full.CreatedAt = util::ParseDB("2025-03-20 06:05:09");
  full.Year = 2024;
  full.Month = 5;
  full.Day = 1;
  full.IsLiked = true;
  full.HasThumbnail = true;

  Media empty;
  empty.Duration = 3;
  for (const Media* m : {&full, &empty}) {
    std::string fast;
    AppendMediaJSON(fast, *m);
    nlohmann::ordered_json j = *m;
    EXPECT_EQ(fast, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

// Every byte value at every place of a word and of the tail that follows
// the words: a text is copied as it is only when the JSON library would
// write it so.
TEST(MediaJSONWriterTest, StringsAsTheJSONLibraryWritesThem) {
  const auto dump = [](const std::string& s) {
    return nlohmann::ordered_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  for (size_t length : {1, 7, 8, 9, 16, 19}) {
    for (size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string s(length, 'a');
        s[at] = static_cast<char>(byte);
        std::string fast;
        AppendJSONString(fast, s);
        ASSERT_EQ(fast, dump(s)) << "length " << length << " at " << at << " byte " << byte;
      }
    }
  }
  std::string fast;
  AppendJSONString(fast, "");
  EXPECT_EQ(fast, "\"\"");
}

// Numbers as the JSON library writes doubles, also the ones it gives no
// digits for.
TEST(MediaJSONWriterTest, DoublesAsTheJSONLibraryWritesThem) {
  const double values[] = {0.0, -0.0, 1.0, -36.531, 0.1, 1e16, 1.5e15, 1e-5, 5e-324,
                           1.7976931348623157e308, 123456789.125,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    Media m;
    m.Duration = v;
    m.Latitude = v;
    m.Longitude = -v;
    std::string fast;
    AppendMediaJSON(fast, m);
    nlohmann::ordered_json j = m;
    EXPECT_EQ(fast, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) << v;
  }
}

// The summary writer likewise: empty lists (null, or [] for the years) and
// texts that need escaping or hold invalid UTF-8.
TEST(MediaJSONWriterTest, SummarySameTextAsTheJSONForm) {
  MediaMeta full;
  full.Years = {YearMeta{2024, 7, {MonthMeta{3, 5}, MonthMeta{1, 2}}}, YearMeta{2023, 1, {MonthMeta{5, 1}}}};
  full.Cities = {CityMeta{"", "Atlantis", 3}, CityMeta{"China", "上海 \"Bund\"", 2}};
  full.Addresses = {AddressMeta{"", "Lonely Rd", 4}, AddressMeta{"Paris", std::string("bad \xff utf-8"), 1}};
  full.Total = 581967, full.LikedCount = 28918, full.TrashedCount = -1;
  full.PhotoCount = 1, full.VideoCount = 2, full.LivePhotoCount = 3, full.LocationCount = 4;
  full.DeviceCounts = {DeviceCount{"a-cam", 9}, DeviceCount{"ctl\x01", 0}};
  MediaMeta empty;
  for (const MediaMeta* m : {&full, &empty}) {
    std::string fast = "x";
    AppendMetaJSON(fast, *m);
    nlohmann::ordered_json j = *m;
    EXPECT_EQ(fast, "x" + j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

// The sync check's answer likewise: ids in their order with duplicates,
// the map in key order, texts that need escaping or hold invalid UTF-8.
TEST(MediaJSONWriterTest, SyncCheckSameTextAsTheJSONForm) {
  SyncCheckResult full;
  full.NeedMedia = {"b", "a", "b", "quote\"back\\slash\ttab", std::string("bad \xff utf-8"), "写真"};
  full.NeedOriginal = {{"z", "d1-z-1"}, {"a\x01", "d1-a-2"}, {std::string("\xfe"), "d1-x-3"}, {"", ""}};
  SyncCheckResult empty;
  for (const SyncCheckResult* r : {&full, &empty}) {
    nlohmann::ordered_json need_original = nlohmann::ordered_json::object();
    for (const auto& [external, media] : r->NeedOriginal) need_original[external] = media;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["need_media"] = r->NeedMedia;
    j["need_original"] = need_original;
    std::string fast = "x";
    AppendSyncCheckJSON(fast, *r);
    EXPECT_EQ(fast, "x" + j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace kestrum::db
