// The sync check and media registration with real thumbnails on disk.

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class RegistrationTest : public SignedInTest {
 protected:
  void SetUp() override {
    StartSignedIn("", {{&alice_, "d1"}, {&bob_, "bobdev"}});
    jpeg_ = SmallJPEG();
    // Without ffmpeg, 604 made-up bytes stand in. The tests compare thumbnails byte for byte and
    // never decode them, so either kind will do.
    if (jpeg_.empty()) jpeg_ = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(600, 'j');
  }

  HttpResponse create(const Multipart& form, const std::string& token) {
    return PostMedia(token, form);
  }
  // Builds a form without its thumbnail, which each test adds itself. An empty capture time leaves
  // the field out altogether. The default is half past midnight at +08:00, so its local date is 1
  // May while in UTC it is still 30 April; tests use this to tell which date the server files
  // under.
  Multipart asset(const std::string& external, const std::string& captured = "2024-05-01T00:30:00+08:00") {
    Multipart m;
    m.Field("external_id", external).Field("device_id", "d1").Field("media_type", "photo").Field("filename", "IMG_1.HEIC");
    if (!captured.empty()) m.Field("captured_at", captured);
    return m;
  }
  HttpResponse sync(const Json& body, const std::string& token) {
    return server_.Do("POST", "/api/v1/sync/check", body.dump(), Bearer(token));
  }
  Json getMedia(const std::string& id) { return server_.Get("/api/v1/media/" + id, Bearer(alice_)).JSON()["data"]; }
  std::string root() const { return server_.dir() + "/data/storage"; }

  std::string jpeg_;
};

TEST_F(RegistrationTest, RoundTripFilesRecordAndThumbnail) {
  // The slashes come after the eighth byte. The media id takes only the first eight, "ABCD1234",
  // so they reach neither the id nor the file name.
  Multipart form = asset("ABCD1234/L0/001");
  form.Field("mime_type", "image/heic").Field("width", "4032").Field("height", "3024").Field("duration", "12.5")
      .Field("file_size", "123456").Field("latitude", "0").Field("longitude", "12.5").Field("city", "Hangzhou")
      .Field("exif_data", R"({"Make":"X"})").File("thumbnail", "t.jpg", jpeg_);
  auto r = create(form, alice_);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.JSON()["data"]["media_id"];
  // The parts are the device id, the first eight bytes of the external id and the capture time in
  // seconds: 1714494600 is "scrki0" in base 36.
  EXPECT_EQ(id, "d1-ABCD1234-scrki0");  // 2024-04-30T16:30:00Z in base 36

  // The directories follow the date as written with its own offset, 2024/05/01, although the id's
  // time part is the same instant in UTC.
  const std::string thumb = root() + "/thumbnails/d1/2024/05/01/" + id + ".jpg";
  EXPECT_EQ(ReadFile(thumb), jpeg_);
  // 0666 before the file-creation mask the server inherited from us.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a common mask of 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(static_cast<mode_t>(fs::status(thumb).permissions() & fs::perms::all), 0666 & ~mask);

  Json m = getMedia(id);
  EXPECT_EQ(m["captured_at"], "2024-05-01T00:30:00+08:00");
  EXPECT_EQ(m["year"], 2024);
  EXPECT_EQ(m["month"], 5);
  EXPECT_EQ(m["day"], 1);
  EXPECT_EQ(m["thumbnail_path"], "/files/thumbnails/d1/2024/05/01/" + id + ".jpg");
  EXPECT_EQ(m["thumbnail_url"], m["thumbnail_path"]);
  EXPECT_EQ(m["width"], 4032);
  EXPECT_EQ(m["duration"], 12.5);
  // A latitude of "0" is expected back as null, while the non-zero longitude is kept.
  EXPECT_TRUE(m["latitude"].is_null());
  EXPECT_EQ(m["longitude"], 12.5);
  EXPECT_EQ(m["city"], "Hangzhou");
  EXPECT_EQ(m["has_thumbnail"], true);
  EXPECT_EQ(m["has_original"], false);
  EXPECT_EQ(m["device_name"], "phone");
}

TEST_F(RegistrationTest, RequiredFieldsAndThumbnail) {
  struct Case {
    std::string drop;
    int status;
    std::string msg;
  } cases[] = {
      {"external_id", 400, "缺少必要参数"}, {"device_id", 400, "缺少必要参数"}, {"media_type", 400, "缺少必要参数"},
      {"filename", 400, "缺少必要参数"},    {"thumbnail", 400, "缺少缩略图文件"},
  };
  // Each row leaves out just one part and sends all the others, so the message can only be about
  // the part named in drop.
  for (const auto& c : cases) {
    Multipart m;
    for (auto [k, v] : {std::pair{"external_id", "e1"}, {"device_id", "d1"}, {"media_type", "photo"}, {"filename", "a.jpg"}})
      if (c.drop != k) m.Field(k, v);
    if (c.drop != "thumbnail") m.File("thumbnail", "t.jpg", jpeg_);
    auto r = create(m, alice_);
    EXPECT_EQ(r.status, c.status) << c.drop;
    EXPECT_EQ(r.JSON()["msg"], c.msg) << c.drop;
  }
  // Query-string fields do not count; neither does a non-form body.
  auto q = server_.Do("POST", "/api/v1/media?external_id=e&device_id=d1&media_type=photo&filename=a", "x=1",
                      {{"Authorization", "Bearer " + alice_}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(q.JSON()["msg"], "缺少必要参数");
  // None of the refused requests may leave even a directory behind for the device.
  EXPECT_FALSE(fs::exists(root() + "/thumbnails/d1"));
}

TEST_F(RegistrationTest, OtherUsersDeviceAndBadIds) {
  Multipart m = asset("e1");
  m.File("thumbnail", "t.jpg", jpeg_);
  // d1 is alice's, so bob is told that the device does not exist.
  auto r = create(m, bob_);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.JSON()["msg"], "设备不存在");

  // Here the slash is within the first eight bytes, "ab/cdefg", so it would become part of the id
  // and the thumbnail's file name, and saving fails. The sync check afterwards still lists the
  // item as needed, which shows that no record was kept.
  Multipart slash = asset("ab/cdefgh");
  slash.File("thumbnail", "t.jpg", jpeg_);
  auto s = create(slash, alice_);
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.JSON()["msg"], "无法保存缩略图");
  EXPECT_EQ(sync({{"device_id", "d1"}, {"external_ids", {"ab/cdefgh"}}}, alice_).JSON()["data"]["need_media"],
            Json::array({"ab/cdefgh"}));
}

TEST_F(RegistrationTest, ReRegistrationKeepsIdAndMovesThumbnailWithoutOrphans) {
  Multipart first = asset("same", "2024-01-05T10:00:00Z");
  first.File("thumbnail", "t.jpg", jpeg_);
  const std::string id = create(first, alice_).JSON()["data"]["media_id"];
  // The same external id comes back with a later capture date and a new thumbnail. The id and the
  // recorded date stay as first registered, but the file moves to the new date's directory, so
  // afterwards a record's month (1) and its thumbnail path (02) can differ.
  Multipart again = asset("same", "2024-02-06T10:00:00Z");
  again.Field("width", "99").File("thumbnail", "t.jpg", "second");
  auto r = create(again, alice_);
  EXPECT_EQ(r.JSON()["data"]["media_id"], id);
  Json m = getMedia(id);
  EXPECT_EQ(m["width"], 99);
  EXPECT_EQ(m["month"], 1);  // the capture date stays
  EXPECT_EQ(m["thumbnail_path"], "/files/thumbnails/d1/2024/02/06/" + id + ".jpg");
  EXPECT_EQ(ReadFile(root() + "/thumbnails/d1/2024/02/06/" + id + ".jpg"), "second");
  // The old file has to go, or nothing would refer to it any more.
  EXPECT_FALSE(fs::exists(root() + "/thumbnails/d1/2024/01/05/" + id + ".jpg"));
  auto sync = server_.Do("POST", "/api/v1/sync/check", R"({"device_id":"d1","external_ids":["same"]})", Bearer(alice_));
  // need_original maps external ids to media ids; the item is listed because only a thumbnail has
  // been sent so far.
  EXPECT_EQ(sync.JSON()["data"]["need_original"], (Json{{"same", id}}));
}

TEST_F(RegistrationTest, ClashingIdsKeepBothThumbnails) {
  // Same first eight bytes of the external id, same capture second.
  Multipart a = asset("CLASHING-one");
  a.File("thumbnail", "t.jpg", "first-thumb");
  Multipart b = asset("CLASHING-two");
  b.File("thumbnail", "t.jpg", "second-thumb");
  const std::string ida = create(a, alice_).JSON()["data"]["media_id"];
  auto rb = create(b, alice_);
  ASSERT_EQ(rb.status, 200) << rb.body;
  const std::string idb = rb.JSON()["data"]["media_id"];
  EXPECT_NE(ida, idb);
  // The file is fetched with the token in the query string, without an Authorization header.
  EXPECT_EQ(server_.Get(getMedia(ida)["thumbnail_path"].get<std::string>() + "?token=" + alice_).body, "first-thumb");
  EXPECT_EQ(server_.Get(getMedia(idb)["thumbnail_path"].get<std::string>() + "?token=" + alice_).body, "second-thumb");
}

TEST_F(RegistrationTest, MissingOrBadCaptureTimeTakesNow) {
  // In turn: no capture time, text that is not a date, month 13, and a well-formed date in year 1.
  // Each is accepted with 200, not refused.
  for (std::string captured : {"", "yesterday", "2024-13-01T00:00:00Z", "0001-01-01T00:00:00Z"}) {
    Multipart m = asset("t-" + captured, captured);
    m.File("thumbnail", "t.jpg", jpeg_);
    auto r = create(m, alice_);
    ASSERT_EQ(r.status, 200) << captured;
    Json rec = getMedia(r.JSON()["data"]["media_id"]);
    // No input holds a year this late, so it can only come from the server's clock. The check
    // needs a machine whose clock is set to 2026 or later.
    EXPECT_GE(rec["year"].get<int>(), 2026) << captured;
  }
}

TEST_F(RegistrationTest, SyncCheckBeforeAndAfterRegistration) {
  // An empty list is a valid question with an empty answer, unlike the missing or null list
  // further down. need_media is an array and need_original an object even when empty.
  EXPECT_EQ(sync({{"device_id", "d1"}, {"external_ids", Json::array()}}, alice_).body,
            R"({"code":0,"data":{"need_media":[],"need_original":{}}})");
  auto before = sync({{"device_id", "d1"}, {"external_ids", {"a", "b", "a", "c"}}}, alice_).JSON()["data"];
  // Order and repeats are kept as sent: "a" is asked twice and listed twice.
  EXPECT_EQ(before["need_media"], Json::array({"a", "b", "a", "c"}));

  Multipart b = asset("b");
  b.File("thumbnail", "t.jpg", jpeg_);
  const std::string idb = create(b, alice_).JSON()["data"]["media_id"];
  auto after = sync({{"device_id", "d1"}, {"external_ids", {"a", "b", "a", "c"}}}, alice_).JSON()["data"];
  // Only "b" moves over to need_original; both copies of "a" stay in place.
  EXPECT_EQ(after["need_media"], Json::array({"a", "a", "c"}));
  EXPECT_EQ(after["need_original"], (Json{{"b", idb}}));

  struct Case {
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {R"({"device_id":"d1"})", 400, "参数错误"},
      {R"({"device_id":"d1","external_ids":null})", 400, "参数错误"},
      {R"({"device_id":"","external_ids":[]})", 400, "参数错误"},
      {R"({"device_id":"d1","external_ids":"a"})", 400, "参数错误"},
      {"nope", 400, "参数错误"},
      {R"({"device_id":"bobdev","external_ids":[]})", 403, "设备不存在"},
  };
  // The first five bodies are malformed or incomplete and get 400. The last is well formed but
  // names bob's device, so it gets past the parameter check and is refused with 403.
  for (const auto& c : cases) {
    auto r = server_.Do("POST", "/api/v1/sync/check", c.body, Bearer(alice_));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.JSON()["msg"], c.msg) << c.body;
  }
}

TEST_F(RegistrationTest, UrlEncodedFormsRegisterToo) {
  // No file part is possible in this form, so the thumbnail is missing.
  auto r = server_.Do("POST", "/api/v1/media", "external_id=e&device_id=d1&media_type=photo&filename=a.jpg",
                      {{"Authorization", "Bearer " + alice_}, {"Content-Type", "application/x-www-form-urlencoded"}});
  // The message is about the thumbnail and not about missing parameters, so the four fields were
  // read from this body, unlike those of the text/plain request in RequiredFieldsAndThumbnail.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["msg"], "缺少缩略图文件");
}

}  // namespace
}  // namespace e2e
