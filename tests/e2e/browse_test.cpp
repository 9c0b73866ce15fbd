// Paging through, filtering and summarising a library over HTTP.

#include "harness.h"

namespace e2e {
namespace {

// Alice starts with device d1 and bob with b1, so a test can put records in either library and
// check that the other never shows them.
class BrowseTest : public SignedInTest {
 protected:
  void SetUp() override {
    StartSignedIn("", {{&alice_, "d1"}, {&bob_, "b1"}});
  }
  // Uploads a record whose external id and capture time both follow from n: 14 gives "e14" and
  // 2024-03-15. Tests pick n to choose the month and day they filter on.
  std::string add(const std::string& token, const std::string& device, int n, const std::string& type = "photo",
                  const std::string& city = "") {
    Multipart m;
    char captured[40];
    // Days stop at 28 so that each month has them, February included.
    std::snprintf(captured, sizeof captured, "2024-%02d-%02dT10:00:00Z", 1 + n % 12, 1 + n % 28);
    m.Field("external_id", "e" + std::to_string(n)).Field("device_id", device).Field("media_type", type)
        .Field("filename", "a.jpg").Field("captured_at", captured).Field("city", city).File("thumbnail", "t.jpg", "t");
    return PostMedia(token, m).JSON()["data"].value("media_id", "");
  }
  // A default argument cannot name the member alice_, so an empty token stands for it.
  Json list(const std::string& query, const std::string& token = "") {
    return server_.Get("/api/v1/media" + query, Bearer(token.empty() ? alice_ : token)).JSON()["data"];
  }
};

TEST_F(BrowseTest, EmptyLibrary) {
  // Compared as text, which also fixes the key order and shows that items is an empty array, not
  // null.
  EXPECT_EQ(server_.Get("/api/v1/media", Bearer(alice_)).body,
            R"({"code":0,"data":{"items":[],"page":1,"per_page":30,"total":0}})");
  Json meta = server_.Get("/api/v1/media/meta", Bearer(alice_)).JSON()["data"];
  EXPECT_EQ(meta["years"], Json::array());
  // On a non-const Json, operator[] gives null for an absent key as well, so these three accept
  // either.
  EXPECT_TRUE(meta["cities"].is_null());
  EXPECT_TRUE(meta["addresses"].is_null());
  EXPECT_TRUE(meta["device_counts"].is_null());
  EXPECT_EQ(meta["total"], 0);
}

TEST_F(BrowseTest, PagingQuirks) {
  for (int i = 0; i < 35; ++i) add(alice_, "d1", i);
  // Bob's record must not raise alice's total of 35.
  add(bob_, "b1", 99);
  // The reply echoes the page and per_page it parsed, while the item count shows what was applied:
  // -5 comes back as -5 but 30 items are served, and page 0 or "abc" serves the first page. A page
  // too large for 64 bits is echoed as INT64_MAX and finds nothing.
  struct Case {
    std::string query;
    Json page, per_page;
    size_t items;
  } cases[] = {
      {"", 1, 30, 30},
      {"?page=2", 2, 30, 5},
      {"?page=0", 0, 30, 30},
      {"?page=abc", 0, 30, 30},
      {"?page=", 0, 30, 30},
      {"?per_page=-5", 1, -5, 30},
      {"?per_page=500", 1, 500, 35},
      {"?page=99", 99, 30, 0},
      {"?page=99999999999999999999", INT64_MAX, 30, 0},
  };
  for (const auto& c : cases) {
    Json d = list(c.query);
    EXPECT_EQ(d["page"], c.page) << c.query;
    EXPECT_EQ(d["per_page"], c.per_page) << c.query;
    EXPECT_EQ(d["items"].size(), c.items) << c.query;
    EXPECT_EQ(d["total"], 35) << c.query;
  }
  // Newest capture first.
  Json items = list("?per_page=100")["items"];
  // The timestamps have a fixed width, so comparing them as strings compares the times.
  for (size_t i = 1; i < items.size(); ++i)
    EXPECT_GE(items[i - 1]["captured_at"].get<std::string>(), items[i]["captured_at"].get<std::string>());
  EXPECT_EQ(list("", bob_)["total"], 1);
}

TEST_F(BrowseTest, FlagsNeedTheExactWordTrue) {
  // Captured on 2 February, 3 March and 4 April, so month=2 with day=2 finds the liked record
  // alone.
  const std::string liked = add(alice_, "d1", 1), plain = add(alice_, "d1", 2), trashed = add(alice_, "d1", 3);
  server_.Do("PUT", "/api/v1/media/" + liked + "/like", R"({"liked":true})", Bearer(alice_));
  server_.Do("PUT", "/api/v1/media/" + trashed + "/trash", R"({"trashed":true})", Bearer(alice_));
  // A total of 2 means the two records outside the trash, with no flag applied; 1 for trashed=true
  // is the trashed record alone. The escaped %2B is a plus sign.
  struct Case {
    std::string query;
    int total;
  } cases[] = {
      {"?liked=true", 1}, {"?liked=false", 2}, {"?liked=TRUE", 2},   {"?trashed=true", 1},
      {"?trashed=TRUE", 2}, {"?trashed=1", 2}, {"?year=2024x", 2}, {"?year=%2B2024", 2},
      {"?year=2023", 0},  {"?device_id=b1", 0}, {"?type=video", 0}, {"?month=2&day=2", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.query)["total"], c.total) << c.query;
}

TEST_F(BrowseTest, SummaryScopesAndIgnoredParameters) {
  add(alice_, "d1", 1, "photo", "Paris");
  add(alice_, "d1", 2, "video", "Paris");
  add(alice_, "d1", 14, "live_photo", "Rome");
  add(bob_, "b1", 1, "photo", "Oslo");
  Json meta = server_.Get("/api/v1/media/meta", Bearer(alice_)).JSON()["data"];
  EXPECT_EQ(meta["total"], 3);
  EXPECT_EQ(meta["photo_count"], 1);
  EXPECT_EQ(meta["video_count"], 1);
  EXPECT_EQ(meta["live_photo_count"], 1);
  EXPECT_EQ(meta["years"].size(), 1u);
  EXPECT_EQ(meta["years"][0]["year"], 2024);
  EXPECT_EQ(meta["years"][0]["count"], 3);
  // The photo and the video from Paris are counted together; country is empty because add sends
  // none.
  EXPECT_EQ(meta["cities"][0], (Json{{"country", ""}, {"city", "Paris"}, {"count", 2}}));
  EXPECT_EQ(meta["device_counts"], Json::array({{{"device_id", "d1"}, {"count", 3}}}));
  // day, city and paging play no part in the summary.
  EXPECT_EQ(server_.Get("/api/v1/media/meta?day=3&city=Rome&page=7", Bearer(alice_)).body,
            server_.Get("/api/v1/media/meta", Bearer(alice_)).body);
  Json videos = server_.Get("/api/v1/media/meta?type=video", Bearer(alice_)).JSON()["data"];
  EXPECT_EQ(videos["photo_count"], 1);  // the type counts ignore the type filter
  EXPECT_EQ(videos["years"][0]["count"], 1);
}

TEST_F(BrowseTest, SingleRecordsOfOtherUsersAreMissing) {
  const std::string mine = add(alice_, "d1", 1);
  EXPECT_EQ(server_.Get("/api/v1/media/" + mine, Bearer(alice_)).JSON()["data"]["id"], mine);
  // A 404 rather than a 403, so the reply does not confirm to bob that the record exists.
  auto r = server_.Get("/api/v1/media/" + mine, Bearer(bob_));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"code":404,"msg":"不存在"})");
}

}  // namespace
}  // namespace e2e
