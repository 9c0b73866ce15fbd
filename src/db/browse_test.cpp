// Listing and library summary against a small model library, each read
// checked against the plain single-join statements it must agree with.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/sqlite/browse.h"
#include "db/db.h"
#include "db/store_fixture.h"
#include "util/log.h"

namespace kestrum::db {
namespace {

// Rows of a statement with bound arguments on a connection of its own.
Table runRaw(const std::string& path, const std::string& sql, const std::vector<Where::Arg>& args) {
  // The checks are EXPECT rather than ASSERT because ASSERT needs a function returning void. The
  // run therefore goes on after a failed prepare, and the loops below test stmt themselves, so
  // such a statement yields an empty table along with the recorded failure.
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  Table rows;
  EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(raw) << "\n" << sql;
  // SQLite numbers its parameters from 1, so args[0] goes to the first question mark. The caller
  // has to list the arguments in the order their marks stand in the text.
  for (size_t i = 0; stmt != nullptr && i < args.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    if (const auto* s = std::get_if<std::string>(&args[i])) {
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, and the length -1 means it is
      // read up to the terminating zero byte.
      sqlite3_bind_text(stmt, at, s->c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(stmt, at, std::get<int64_t>(args[i]));
    }
  }
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const unsigned char* t = sqlite3_column_text(stmt, c);
      // Columns are read as text whatever their type, so a count of 5 arrives as "5" and the
      // callers parse it back. SQL NULL comes as a null pointer and is written as the word NULL,
      // which keeps it apart from an empty string.
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return rows;
}

// The external ids on the first `pages` pages of the user's listing (every
// year, or one), five to a page; every page's total must be want_total
// when that is given.
std::vector<std::string> listPages(const DB& db, const std::string& user, int64_t year, int64_t pages,
                                   std::optional<int64_t> want_total = std::nullopt) {
  std::vector<std::string> got;
  // Pages count from 1, and the loop does not stop at a short page, so callers can ask beyond the
  // end and have the total checked there too. With 36 records and 10 pages, pages 1 to 7 are full,
  // page 8 holds one record, and pages 9 and 10 add nothing.
  for (int64_t page = 1; page <= pages; ++page) {
    MediaFilter f;
    f.UserID = user;
    f.Year = year;
    f.Page = page;
    f.PerPage = 5;
    auto r = db.ListMedia(f);
    EXPECT_FALSE(r.error) << r.error.message();
    if (want_total) {
      EXPECT_EQ(r.value.total, *want_total) << "page " << page;
    }
    for (const Media& m : r.value.items) got.push_back(m.ExternalID);
  }
  return got;
}

// The plain forms of the reads: one join, no tally, no extra indexes.
constexpr const char* kJoin = " FROM media m JOIN devices d ON m.device_id = d.id";

// Computes the expected answers from the records themselves. It holds just the path, and each
// statement opens a fresh connection, so it sees what the DB under test has committed. The
// conditions come from listWhere and metaWhere, so a mistake inside those two would not show here;
// ConditionFragmentsInTheirFixedOrder pins their text, and the hand-written expectations pin the
// results.
struct Plain {
  std::string path;

  Table run(const std::string& sql, const std::vector<Where::Arg>& args) const {
    return runRaw(path, sql, args);
  }

  // (id, captured_at) of the page, and the count.
  Table page(const MediaFilter& f, int64_t limit, int64_t offset) const {
    // The limit and offset are appended last because their two marks stand after those of the
    // WHERE clause. The order is by capture time alone, so records sharing a time may come either
    // way; callers should compare the times and not the ids.
    Where w = listWhere(f);
    w.args.emplace_back(limit);
    w.args.emplace_back(offset);
    return run(std::string("SELECT m.id, m.captured_at") + kJoin + " WHERE " + w.text +
                   " ORDER BY m.captured_at DESC LIMIT ? OFFSET ?",
               w.args);
  }
  int64_t count(const MediaFilter& f) const {
    const Where w = listWhere(f);
    // COUNT(*) without GROUP BY gives exactly one row even when nothing matches, so [0][0] is
    // there whenever the statement ran.
    return std::stoll(run(std::string("SELECT COUNT(*)") + kJoin + " WHERE " + w.text, w.args)[0][0]);
  }

  // The figures of a summary do not share one scope. The type counts use level 0 (user, trash,
  // liked), the years use level 1 (adding type and device), and the places and the located count
  // use level 2 (adding year and month). The three totals look at the user alone, and the device
  // counts use level 1 without the device. A change to which filter reaches which figure has to be
  // made here as well.
  MediaMeta meta(const MediaFilter& f) const {
    const Where base = metaWhere(0, f), typed = metaWhere(1, f), full = metaWhere(2, f);
    // Copies the filter without its device, so that metaWhere(1) adds no device condition and the
    // device counts still list the user's other devices when one is selected.
    MediaFilter df;
    df.UserID = f.UserID;
    df.Trashed = f.Trashed;
    df.Liked = f.Liked;
    df.MediaType = f.MediaType;
    const Where device_free = metaWhere(1, df);
    auto n = [](const std::string& s) { return std::stoll(s); };
    auto count = [&](const std::string& where, const std::vector<Where::Arg>& args) {
      return n(run(std::string("SELECT COUNT(*)") + kJoin + " WHERE " + where, args)[0][0]);
    };

    MediaMeta m;
    // The rows come newest year first, so the months of a year are adjacent and comparing with the
    // last entry is enough to start a new one. Rows (2024, 3, 3), (2024, 1, 1), (2023, 5, 2)
    // become 2024 with count 4 and two months, then 2023 with count 2 and one month.
    for (auto& r : run("SELECT m.year, m.month, COUNT(*)" + std::string(kJoin) + " WHERE " +
                           typed.text +
                           " GROUP BY m.year, m.month ORDER BY m.year DESC, m.month DESC",
                       typed.args)) {
      if (m.Years.empty() || m.Years.back().Year != n(r[0])) m.Years.push_back({n(r[0]), 0, {}});
      m.Years.back().Months.push_back({n(r[1]), n(r[2])});
      m.Years.back().Count += n(r[2]);
    }
    // Grouping is on the raw columns while the output turns NULL into an empty string. A NULL
    // country and an empty one therefore stay two entries, even though they read the same in the
    // result.
    for (auto& r : run("SELECT COALESCE(m.country,''), COALESCE(m.city,''), COUNT(*)" +
                           std::string(kJoin) + " WHERE " + full.text +
                           " AND m.city != '' AND m.city IS NOT NULL GROUP BY m.country, m.city "
                           "ORDER BY COUNT(*) DESC",
                       full.args)) {
      m.Cities.push_back({r[0], r[1], n(r[2])});
    }
    // Addresses are grouped with their city, so the same street name in two cities makes two
    // entries. Equal counts within a city have no order here, which is why expectSameMeta sorts
    // before comparing.
    for (auto& r : run("SELECT COALESCE(m.city,''), COALESCE(m.address,''), COUNT(*)" +
                           std::string(kJoin) + " WHERE " + full.text +
                           " AND m.address != '' AND m.address IS NOT NULL GROUP BY m.city, "
                           "m.address ORDER BY m.city, COUNT(*) DESC",
                       full.args)) {
      m.Addresses.push_back({r[0], r[1], n(r[2])});
    }
    m.LocationCount = count(full.text + " AND m.latitude IS NOT NULL", full.args);
    // The three totals write out their conditions and bind the user alone, so type, device, date,
    // like and trash filters leave them as they are.
    m.Total = count("d.user_id = ? AND m.is_trashed = 0", {f.UserID});
    m.LikedCount = count("d.user_id = ? AND m.is_trashed = 0 AND m.is_liked = 1", {f.UserID});
    m.TrashedCount = count("d.user_id = ? AND m.is_trashed = 1", {f.UserID});
    // Runs the base condition once per type, with the type bound after the base arguments. A
    // record of another type is in none of the three counts, so their sum can be below the total:
    // alice has 4 + 1 + 2 = 7 typed records out of 8.
    int64_t* types[3] = {&m.PhotoCount, &m.VideoCount, &m.LivePhotoCount};
    const char* names[3] = {"photo", "video", "live_photo"};
    for (int i = 0; i < 3; ++i) {
      std::vector<Where::Arg> args = base.args;
      args.emplace_back(names[i]);
      *types[i] = count(base.text + " AND m.media_type = ?", args);
    }
    // There is no ORDER BY, so the device order is left open. A device without a matching record
    // has no row at all, rather than a row with zero.
    for (auto& r : run("SELECT m.device_id, COUNT(*)" + std::string(kJoin) + " WHERE " +
                           device_free.text + " GROUP BY m.device_id",
                       device_free.args)) {
      m.DeviceCounts.push_back({r[0], n(r[1])});
    }
    return m;
  }
};

// Orders left open by the statements (count ties, no ORDER BY) are compared
// as sorted lists; everything else as it came.
void expectSameMeta(MediaMeta got, MediaMeta want, const std::string& label) {
  // Both summaries are taken by value because their lists are sorted in place below; the caller's
  // copies keep their order.
  SCOPED_TRACE(label);
  // Comparing the JSON text covers the serialised fields in one go and prints both sides on a
  // mismatch. ordered_json keeps the members in the order they were written.
  auto json = [](const auto& v) { return nlohmann::ordered_json(v).dump(); };
  EXPECT_EQ(json(got.Years), json(want.Years));
  // Sorts by the JSON text of an entry. Two lists with the same entries, repeats included, then
  // end up in the same sequence whatever order they came in.
  auto by_text = [&](auto& v) {
    std::sort(v.begin(), v.end(),
              [&](const auto& a, const auto& b) { return json(a) < json(b); });
  };
  // Cities: most first; only ties may differ.
  for (size_t i = 1; i < got.Cities.size(); ++i) {
    EXPECT_GE(got.Cities[i - 1].Count, got.Cities[i].Count);
  }
  // Addresses: by city, then most first.
  for (size_t i = 1; i < got.Addresses.size(); ++i) {
    const auto& a = got.Addresses[i - 1];
    const auto& b = got.Addresses[i];
    EXPECT_TRUE(a.City < b.City || (a.City == b.City && a.Count >= b.Count)) << json(got.Addresses);
  }
  by_text(got.Cities), by_text(want.Cities);
  by_text(got.Addresses), by_text(want.Addresses);
  by_text(got.DeviceCounts), by_text(want.DeviceCounts);
  // With the open orders levelled out, the whole summaries must match, which also covers the
  // totals, the type counts and the located count.
  EXPECT_EQ(json(got), json(want));
}

// Builds one library for the whole suite, and the tests share it through static members. They only
// read from it: a test that filed, liked or trashed a record here would shift the hand-counted
// figures of the others. Tests that write belong on TallyTest instead.
class BrowseTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/kestrum-browse-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    plain.path = dir + "/kestrum.db";
    auto made = DB::New(plain.path);
    ASSERT_FALSE(made.error);
    // The suite takes ownership as a raw pointer from here on; TearDownTestSuite deletes it.
    db = made.value.release();
    ASSERT_FALSE(db->Init());
    ASSERT_FALSE(db->UpsertUser("alice", "h"));
    ASSERT_FALSE(db->UpsertUser("bob", "h"));
    alice = db->GetUserByUsername("alice").value->ID;
    bob = db->GetUserByUsername("bob").value->ID;
    ASSERT_FALSE(db->UpsertDevice(alice, "a-phone", "phone", "ios").error);
    ASSERT_FALSE(db->UpsertDevice(alice, "a-pad", "pad", "ios").error);
    ASSERT_FALSE(db->UpsertDevice(bob, "b-phone", "phone", "android").error);

    struct Row {
      const char* device;
      const char* ext;
      const char* type;
      const char* captured;  // RFC 3339
      const char* city;
      const char* country;
      const char* address;
      bool lat, lon, liked, trashed;
    };
    // The rows are chosen for their collisions. p1 and p4 share a capture time on two devices; v1
    // has a latitude but no longitude; Paris appears in two countries; p4 has an address without a
    // city, and p3 a city without an address; x1 has a type outside the three counted ones. Alice
    // has eight records out of the trash and two in it (v2 and p5), bob has one of each. Adding or
    // changing a row means recounting the figures in the tests below.
    const Row rows[] = {
        {"a-phone", "p1", "photo", "2024-03-10T10:00:00+08:00", "Shanghai", "China", "The Bund", true, true, true, false},
        {"a-phone", "p2", "photo", "2024-03-02T09:00:00+08:00", "Shanghai", "China", "Nanjing Rd", true, true, false, false},
        {"a-phone", "v1", "video", "2024-01-15T12:00:00+08:00", "Paris", "France", "Rue A", true, false, false, false},
        {"a-phone", "l1", "live_photo", "2023-05-20T08:00:00-05:00", "Paris", "USA", "Main St", false, false, false, false},
        {"a-pad", "p3", "photo", "2023-05-01T07:00:00+09:00", "Kyoto", "Japan", "", true, true, true, false},
        {"a-pad", "p4", "photo", "2024-03-10T10:00:00+08:00", "", "", "Lonely Rd", false, false, false, false},
        {"a-pad", "v2", "video", "2022-12-31T23:59:59+08:00", "Shanghai", "China", "The Bund", true, true, false, true},
        {"a-phone", "p5", "photo", "2024-01-15T12:00:00+00:00", "Paris", "France", "Rue A", true, true, true, true},
        {"a-pad", "x1", "screenshot", "2021-07-04T12:00:00Z", "", "", "", false, false, false, false},
        {"a-phone", "l2", "live_photo", "2022-02-02T02:02:02+08:00", "Kyoto", "Japan", "Temple Rd", true, true, true, false},
        {"b-phone", "b1", "photo", "2024-03-11T10:00:00+08:00", "Shanghai", "China", "The Bund", true, true, true, false},
        {"b-phone", "b2", "video", "2023-05-01T10:00:00+08:00", "Kyoto", "Japan", "", false, false, false, true},
    };
    for (const Row& r : rows) {
      Media m = StoreTest::Sample(r.device, r.ext);
      m.MediaType = r.type;
      m.CapturedAt = util::ParseRFC3339(r.captured).value;
      // The date filters match the year, month and day columns and not captured_at, so the three
      // are filled from the parsed time to agree with it.
      m.Year = m.CapturedAt.Year();
      m.Month = m.CapturedAt.Month();
      m.Day = m.CapturedAt.Day();
      m.City = r.city;
      m.Country = r.country;
      m.Address = r.address;
      // Latitude and longitude are set independently so that a record with just one of them
      // exists; v1 shows that the latitude alone makes a record count as located.
      m.Latitude = r.lat ? std::optional<double>(30.5) : std::nullopt;
      m.Longitude = r.lon ? std::optional<double>(120.5) : std::nullopt;
      ASSERT_FALSE(db->CreateMedia(m).error);
      // The device names carry their owner in the first letter: a-phone and a-pad are alice's,
      // b-phone is bob's. The like and trash updates take the owner's id along with the record's.
      const std::string owner = std::string(r.device)[0] == 'a' ? alice : bob;
      ASSERT_FALSE(db->UpdateLike(m.ID, owner, r.liked));
      ASSERT_FALSE(db->UpdateTrash(m.ID, owner, r.trashed));
    }
  }

  static void TearDownTestSuite() {
    // The database is deleted before its directory is removed, so it is gone before the files it
    // was opened on.
    delete db;
    db = nullptr;
    std::filesystem::remove_all(dir);
  }

  static MediaFilter forAlice() {
    MediaFilter f;
    f.UserID = alice;
    return f;
  }

  static std::vector<std::string> ids(const std::vector<Media>& items) {
    std::vector<std::string> out;
    for (const Media& m : items) out.push_back(m.ExternalID);
    return out;
  }

  // gtest makes a new fixture object for each test, so what SetUpTestSuite builds once has to live
  // in static members.
  static inline std::string dir, alice, bob;
  static inline Plain plain;
  static inline DB* db = nullptr;
};

TEST_F(BrowseTest, ConditionFragmentsInTheirFixedOrder) {
  // Sets each field that can add a condition, so the text below shows their full order.
  MediaFilter all = forAlice();
  all.DeviceID = "dev";
  all.MediaType = "photo";
  all.Year = 2024;
  all.Month = 3;
  all.Day = 10;
  all.City = "c";
  all.Country = "k";
  all.Address = "a";
  all.HasLocation = true;
  all.Liked = false;
  all.Trashed = true;
  const Where list = listWhere(all);
  EXPECT_EQ(list.text,
            "d.user_id = ? AND m.device_id = ? AND m.media_type = ? AND m.year = ? AND "
            "m.month = ? AND m.day = ? AND m.city = ? AND m.country = ? AND m.address = ? AND "
            "m.latitude IS NOT NULL AND m.is_liked = ? AND m.is_trashed = ?");
  // The arguments have to follow the marks one for one. There are twelve conditions but eleven
  // arguments, because the location condition is a plain IS NOT NULL. Liked false is a real
  // condition in a listing and binds 0.
  EXPECT_EQ(list.args, (std::vector<Where::Arg>{alice, "dev", "photo", int64_t{2024}, int64_t{3},
                                                int64_t{10}, "c", "k", "a", int64_t{0},
                                                int64_t{1}}));
  // The trash condition is present even when the caller set nothing but the user, so a default
  // listing leaves trashed records out.
  EXPECT_EQ(listWhere(forAlice()).text, "d.user_id = ? AND m.is_trashed = ?");

  // Liked false adds nothing to the summary; type comes before device.
  all.Liked = true;
  // The levels build on one another. Trash and liked are written as literals, so level 0 binds the
  // user alone; type and device bring it to 3 arguments, year and month to 5. Day, city, country,
  // address and location are still set in this filter and must add nothing.
  const struct {
    int level;
    std::string text;
    size_t args;
  } meta[] = {
      {0, "d.user_id = ? AND m.is_trashed = 1 AND m.is_liked = 1", 1},
      {1, "d.user_id = ? AND m.is_trashed = 1 AND m.is_liked = 1 AND m.media_type = ? AND "
          "m.device_id = ?", 3},
      {2, "d.user_id = ? AND m.is_trashed = 1 AND m.is_liked = 1 AND m.media_type = ? AND "
          "m.device_id = ? AND m.year = ? AND m.month = ?", 5},
  };
  for (const auto& c : meta) {
    const Where w = metaWhere(c.level, all);
    EXPECT_EQ(w.text, c.text);
    EXPECT_EQ(w.args.size(), c.args);
  }
  // The type is bound before the device here, the reverse of the listing's order, so the two
  // argument lists cannot be swapped for one another.
  EXPECT_EQ(metaWhere(2, all).args,
            (std::vector<Where::Arg>{alice, "photo", "dev", int64_t{2024}, int64_t{3}}));
  MediaFilter unliked = forAlice();
  unliked.Liked = false;
  // A negative year counts as not set and must not turn into a condition that matches nothing.
  unliked.Year = -1;
  EXPECT_EQ(metaWhere(2, unliked).text, "d.user_id = ? AND m.is_trashed = 0");
}

// Every filter field, alone and combined, against the plain statement; and
// the expected records, so that both cannot be wrong together.
TEST_F(BrowseTest, ListingFiltersAgreeWithThePlainStatement) {
  // The change is a plain function pointer, so the lambdas in the table cannot capture anything.
  // They are applied on top of alice's default filter.
  struct Case {
    const char* name;
    void (*change)(MediaFilter&);
    std::vector<std::string> want;  // external ids, newest first; ties sorted
  };
  const Case cases[] = {
      {"default", [](MediaFilter&) {}, {"p1", "p4", "p2", "v1", "l1", "p3", "l2", "x1"}},
      {"trash", [](MediaFilter& f) { f.Trashed = true; }, {"p5", "v2"}},
      {"device", [](MediaFilter& f) { f.DeviceID = "a-pad"; }, {"p4", "p3", "x1"}},
      {"bob's device", [](MediaFilter& f) { f.DeviceID = "b-phone"; }, {}},
      {"unknown device", [](MediaFilter& f) { f.DeviceID = "nope"; }, {}},
      {"type", [](MediaFilter& f) { f.MediaType = "live_photo"; }, {"l1", "l2"}},
      {"any type text", [](MediaFilter& f) { f.MediaType = "screenshot"; }, {"x1"}},
      {"type case-sensitive", [](MediaFilter& f) { f.MediaType = "Photo"; }, {}},
      {"year", [](MediaFilter& f) { f.Year = 2024; }, {"p1", "p4", "p2", "v1"}},
      {"year and month", [](MediaFilter& f) { f.Year = 2024, f.Month = 3; }, {"p1", "p4", "p2"}},
      {"day", [](MediaFilter& f) { f.Day = 10; }, {"p1", "p4"}},
      {"zero and negative dates add nothing",
       [](MediaFilter& f) { f.Year = 0, f.Month = -1, f.Day = -5; },
       {"p1", "p4", "p2", "v1", "l1", "p3", "l2", "x1"}},
      {"year nobody has", [](MediaFilter& f) { f.Year = 1999; }, {}},
      {"city", [](MediaFilter& f) { f.City = "Paris"; }, {"v1", "l1"}},
      {"city and country", [](MediaFilter& f) { f.City = "Paris", f.Country = "USA"; }, {"l1"}},
      {"address", [](MediaFilter& f) { f.Address = "The Bund"; }, {"p1"}},
      {"has location, latitude only counts", [](MediaFilter& f) { f.HasLocation = true; },
       {"p1", "p2", "v1", "p3", "l2"}},
      {"liked", [](MediaFilter& f) { f.Liked = true; }, {"p1", "p3", "l2"}},
      {"not liked", [](MediaFilter& f) { f.Liked = false; }, {"p4", "p2", "v1", "l1", "x1"}},
      {"liked in trash", [](MediaFilter& f) { f.Liked = true, f.Trashed = true; }, {"p5"}},
      {"device, liked, trash",
       [](MediaFilter& f) { f.DeviceID = "a-phone", f.Liked = false, f.Trashed = true; }, {}},
      {"everything", [](MediaFilter& f) {
         f.DeviceID = "a-phone", f.MediaType = "photo", f.Year = 2024, f.Month = 3, f.Day = 10,
         f.City = "Shanghai", f.Country = "China", f.Address = "The Bund", f.HasLocation = true,
         f.Liked = true;
       }, {"p1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaFilter f = forAlice();
    c.change(f);
    // One page large enough for the whole library, so the listed ids can be compared with the
    // complete expectation and the total must equal their number.
    f.PerPage = 1000;
    // Keeps a copy to show that ListMedia leaves the page size in the caller's filter alone.
    const MediaFilter before = f;
    auto got = db->ListMedia(f);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(f.PerPage, before.PerPage);

    // Ties (p1/p4 share a capture time) come in either order.
    std::vector<std::string> got_ids = ids(got.value.items);
    // p1 and p4 are the newest records out of the trash, so when both match they hold the first
    // two places. Putting them in a fixed order is enough to compare with the table.
    if (got_ids.size() >= 2 && got_ids[0] == "p4" && got_ids[1] == "p1") {
      std::swap(got_ids[0], got_ids[1]);
    }
    EXPECT_EQ(got_ids, c.want);
    EXPECT_EQ(got.value.total, static_cast<int64_t>(c.want.size()));

    // The statement leaves ties open, so this part compares the capture times position by position
    // and leaves the ids to the check above.
    const Table want = plain.page(f, 1000, 0);
    ASSERT_EQ(got.value.items.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(util::FormatDB(got.value.items[i].CapturedAt), want[i][1]) << i;
    }
    EXPECT_EQ(got.value.total, plain.count(f));
    for (const Media& m : got.value.items) {
      // The listing has to fill in two fields beyond the record's own: the thumbnail URL, equal to
      // the stored path, and the device name, taken from the device the record belongs to.
      EXPECT_EQ(m.ThumbnailURL, m.ThumbnailPath);
      EXPECT_EQ(m.DeviceName, m.DeviceID == "a-phone" ? "phone" : "pad");
    }
  }
}

TEST_F(BrowseTest, Paging) {
  MediaFilter all = forAlice();
  all.PerPage = 1000;
  // The complete listing is the reference, and the cases below are slices of it. The order of the
  // tied pair p1 and p4 therefore has to be the same at different page sizes, or a record would be
  // repeated on one page and missing from another.
  const std::vector<std::string> full = ids(db->ListMedia(all).value.items);
  ASSERT_EQ(full.size(), 8u);

  struct Case {
    int64_t page, per_page;
    size_t from, count;  // slice of the full listing
  };
  // A page below 1 counts as page 1 and a page size below 1 as 30, so both odd cases list all
  // eight records. Page 3 of 3 starts at 6 and has two left. Page 5 at a size of 2^62 would start
  // at 4 * 2^62 = 2^64, which wraps to 0 in 64 bits and would wrongly give the first page again;
  // the expected answer is an empty page.
  const Case cases[] = {
      {0, 0, 0, 8},     // page 1, up to 30
      {-3, -5, 0, 8},   //
      {1, 3, 0, 3},     {2, 3, 3, 3}, {3, 3, 6, 2},
      {4, 3, 8, 0},     // past the end: empty, total still full
      {1, 1, 0, 1},     {2, 1, 1, 1}, // the tied pair split over two pages
      {int64_t{1} << 62, 30, 8, 0},   // offset beyond int64: empty, no overflow
      {5, int64_t{1} << 62, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.page << " per_page " << c.per_page);
    MediaFilter f = forAlice();
    f.Page = c.page;
    f.PerPage = c.per_page;
    auto got = db->ListMedia(f);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.value.total, 8);
    // A start of 8 with a count of 0 makes both iterators the end of the listing, which gives the
    // empty vector expected past the last page.
    EXPECT_EQ(ids(got.value.items),
              std::vector<std::string>(full.begin() + c.from, full.begin() + c.from + c.count));
    EXPECT_EQ(f.Page, c.page);  // the caller's copy is untouched
    EXPECT_EQ(f.PerPage, c.per_page);
  }

  // Thirty to a page by default.
  MediaFilter bob_filter;
  bob_filter.UserID = bob;
  // Bob has two records, but b2 is in the trash, so the total is 1; it also shows that alice's
  // records stay out of his count.
  EXPECT_EQ(db->ListMedia(bob_filter).value.total, 1);
}

// Each summary against the plain statements, and the scope rules spelt out
// against the unfiltered summary.
TEST_F(BrowseTest, SummaryAgreesWithThePlainStatements) {
  struct Case {
    const char* name;
    void (*change)(MediaFilter&);
  };
  // The "ignored fields" case sets values that would leave a listing empty, such as a city nobody
  // has; the summary must still match the plain one, which does not look at them. "bob's device"
  // asks for a device alice does not own: her years and places become empty while her totals and
  // device counts stay.
  const Case cases[] = {
      {"none", [](MediaFilter&) {}},
      {"trash", [](MediaFilter& f) { f.Trashed = true; }},
      {"liked", [](MediaFilter& f) { f.Liked = true; }},
      {"liked false", [](MediaFilter& f) { f.Liked = false; }},
      {"type", [](MediaFilter& f) { f.MediaType = "photo"; }},
      {"device", [](MediaFilter& f) { f.DeviceID = "a-phone"; }},
      {"bob's device", [](MediaFilter& f) { f.DeviceID = "b-phone"; }},
      {"year", [](MediaFilter& f) { f.Year = 2024; }},
      {"year and month", [](MediaFilter& f) { f.Year = 2024, f.Month = 3; }},
      {"ignored fields", [](MediaFilter& f) {
         f.Day = 3, f.City = "x", f.Country = "y", f.Address = "z", f.HasLocation = true;
         f.Page = 9, f.PerPage = 1;
       }},
      {"everything", [](MediaFilter& f) {
         f.Trashed = true, f.Liked = true, f.MediaType = "photo", f.DeviceID = "a-phone";
         f.Year = 2024, f.Month = 1;
       }},
  };
  for (const Case& c : cases) {
    MediaFilter f = forAlice();
    c.change(f);
    auto got = db->GetMeta(f);
    ASSERT_FALSE(got.error) << got.error.message();
    expectSameMeta(got.value, plain.meta(f), c.name);
  }
  MediaFilter bobs;
  // A second owner in the same tables, to show that the user condition holds in each part of the
  // summary.
  bobs.UserID = bob;
  expectSameMeta(db->GetMeta(bobs).value, plain.meta(bobs), "bob");
}

TEST_F(BrowseTest, SummaryScopes) {
  const MediaMeta all = db->GetMeta(forAlice()).value;
  auto json = [](const auto& v) { return nlohmann::ordered_json(v).dump(); };

  // The unfiltered figures, by hand.
  EXPECT_EQ(json(all.Years),
            R"([{"year":2024,"count":4,"months":[{"month":3,"count":3},{"month":1,"count":1}]},)"
            R"({"year":2023,"count":2,"months":[{"month":5,"count":2}]},)"
            R"({"year":2022,"count":1,"months":[{"month":2,"count":1}]},)"
            R"({"year":2021,"count":1,"months":[{"month":7,"count":1}]}])");
  EXPECT_EQ(all.Total, 8);
  EXPECT_EQ(all.LikedCount, 3);
  EXPECT_EQ(all.TrashedCount, 2);
  // The three types add up to 7 although the total is 8: x1 is a screenshot, which counts towards
  // the total but has no count of its own.
  EXPECT_EQ(all.PhotoCount, 4);
  EXPECT_EQ(all.VideoCount, 1);
  EXPECT_EQ(all.LivePhotoCount, 2);
  // The located records are p1, p2, v1, p3 and l2; v1 is among them with its latitude alone.
  EXPECT_EQ(all.LocationCount, 5);
  // Paris in France and Paris in the USA are two entries.
  std::vector<std::string> cities;
  for (const CityMeta& c : all.Cities) cities.push_back(json(c));
  // The first two entries have two records and the last two have one, and ties may come in either
  // order. Sorting the halves separately settles the ties but still fails if a Paris entry comes
  // before Shanghai or Kyoto.
  std::sort(cities.begin() + 2, cities.end());
  std::sort(cities.begin(), cities.begin() + 2);
  EXPECT_EQ(cities, (std::vector<std::string>{
                        R"({"country":"China","city":"Shanghai","count":2})",
                        R"({"country":"Japan","city":"Kyoto","count":2})",
                        R"({"country":"France","city":"Paris","count":1})",
                        R"({"country":"USA","city":"Paris","count":1})"}));
  // Address entries by city ("" first), Lonely Rd has no city.
  EXPECT_EQ(json(all.Addresses[0]), R"({"city":"","address":"Lonely Rd","count":1})");
  // The six are Lonely Rd, Temple Rd, Main St, Rue A, The Bund and Nanjing Rd. p3 and x1 have no
  // address and add none.
  EXPECT_EQ(all.Addresses.size(), 6u);

  // Alice's summary with one change to the default filter. It returns a value, so a failure is
  // recorded with EXPECT and the caller goes on.
  auto meta = [&](void (*change)(MediaFilter&)) {
    MediaFilter f = forAlice();
    change(f);
    auto r = db->GetMeta(f);
    EXPECT_FALSE(r.error);
    return r.value;
  };
  auto totals = [&](const MediaMeta& m) {
    return std::vector<int64_t>{m.Total, m.LikedCount, m.TrashedCount};
  };
  auto types = [&](const MediaMeta& m) {
    return std::vector<int64_t>{m.PhotoCount, m.VideoCount, m.LivePhotoCount};
  };

  // A year narrows the places and the located count but not the years, types or devices, so a
  // viewer who picked 2023 can still see the other years. The records of 2023 are l1 and p3: just
  // p3 has a latitude, and just l1 has an address.
  const MediaMeta year = meta([](MediaFilter& f) { f.Year = 2023; });
  EXPECT_EQ(json(year.Years), json(all.Years));
  EXPECT_EQ(types(year), types(all));
  EXPECT_EQ(json(year.DeviceCounts), json(all.DeviceCounts));
  EXPECT_EQ(year.LocationCount, 1);
  EXPECT_EQ(year.Cities.size(), 2u);  // Kyoto and Paris (USA)
  EXPECT_EQ(year.Addresses.size(), 1u);

  // A device narrows the years, places and located count, but not the device list or the type
  // counts. a-pad holds p3, p4 and x1 out of the trash, hence three years; p3 is its one located
  // record.
  const MediaMeta device = meta([](MediaFilter& f) { f.DeviceID = "a-pad"; });
  EXPECT_EQ(json(device.DeviceCounts), json(all.DeviceCounts));
  EXPECT_EQ(types(device), types(all));
  EXPECT_EQ(device.Years.size(), 3u);
  EXPECT_EQ(device.LocationCount, 1);

  // A type leaves the type counts alone but narrows the device list. l1 and l2 are both on
  // a-phone, so a-pad drops out instead of appearing with 0.
  const MediaMeta type = meta([](MediaFilter& f) { f.MediaType = "live_photo"; });
  EXPECT_EQ(types(type), types(all));
  EXPECT_EQ(json(type.DeviceCounts), R"([{"device_id":"a-phone","count":2}])");
  EXPECT_EQ(type.LocationCount, 1);

  // Liked narrows all but the three totals. The liked records out of the trash are p1, p3 and l2:
  // two photos and a live photo, in three different years, each with a latitude.
  const MediaMeta liked = meta([](MediaFilter& f) { f.Liked = true; });
  EXPECT_EQ(totals(liked), totals(all));
  EXPECT_EQ(types(liked), (std::vector<int64_t>{2, 0, 1}));
  EXPECT_EQ(liked.LocationCount, 3);
  EXPECT_EQ(liked.Years.size(), 3u);
  // In a summary, liked false is the same as not asking, unlike in a listing, where it selects the
  // records that are not liked.
  EXPECT_EQ(json(meta([](MediaFilter& f) { f.Liked = false; })), json(all));

  // Trash switches the years, types and places to the trashed records, here p5 and v2, while the
  // totals keep describing both sides.
  const MediaMeta trash = meta([](MediaFilter& f) { f.Trashed = true; });
  EXPECT_EQ(totals(trash), totals(all));
  EXPECT_EQ(types(trash), (std::vector<int64_t>{1, 1, 0}));
  EXPECT_EQ(trash.LocationCount, 2);
  EXPECT_EQ(json(trash.Years),
            R"([{"year":2024,"count":1,"months":[{"month":1,"count":1}]},)"
            R"({"year":2022,"count":1,"months":[{"month":12,"count":1}]}])");
}

TEST_F(BrowseTest, SummaryJSON) {
  MediaFilter nobody;
  // An unknown user is not an error but an empty summary. The empty lists differ in form, and
  // readers of the JSON may depend on it: years is an empty array, while cities, addresses and
  // device_counts are null.
  nobody.UserID = "no-such-user";
  auto empty = db->GetMeta(nobody);
  ASSERT_FALSE(empty.error);
  EXPECT_EQ(nlohmann::ordered_json(empty.value).dump(),
            R"({"years":[],"cities":null,"addresses":null,"total":0,"liked_count":0,)"
            R"("trashed_count":0,"photo_count":0,"video_count":0,"live_photo_count":0,)"
            R"("location_count":0,"device_counts":null})");

  MediaFilter f = forAlice();
  // x1 is the one record of a-pad in 2021, and it has no place, so cities and addresses turn null
  // even for a known user. Years still show all three of the pad's years, and the device list
  // still holds both devices.
  f.DeviceID = "a-pad";
  f.Year = 2021;
  const auto j = nlohmann::ordered_json(db->GetMeta(f).value);
  EXPECT_EQ(j.dump(),
            R"({"years":[{"year":2024,"count":1,"months":[{"month":3,"count":1}]},)"
            R"({"year":2023,"count":1,"months":[{"month":5,"count":1}]},)"
            R"({"year":2021,"count":1,"months":[{"month":7,"count":1}]}],)"
            R"("cities":null,"addresses":null,"total":8,"liked_count":3,"trashed_count":2,)"
            R"("photo_count":4,"video_count":1,"live_photo_count":2,"location_count":0,)"
            R"("device_counts":[{"device_id":"a-pad","count":3},{"device_id":"a-phone","count":5}]})");
}

// Summaries and listings from many threads at once share the 8-connection
// pool without deadlock and without changing their answers.
TEST_F(BrowseTest, ConcurrentSummariesAndListings) {
  // Taken before the threads start, so that each of them compares with an answer from an
  // undisturbed read.
  const std::string want_meta = nlohmann::ordered_json(db->GetMeta(forAlice()).value).dump();
  std::vector<std::thread> threads;
  // Mismatches are counted in an atomic and checked once on the main thread after the joins, which
  // also keeps the output to one failure instead of many.
  std::atomic<int> wrong{0};
  // Twelve threads are more than the pool has connections, so some have to wait for one. Half of
  // them ask for summaries and half for listings, five times over, 60 reads in all.
  for (int i = 0; i < 12; ++i) {
    // The index is captured by value because the loop moves on while the thread runs. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // out of scope.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        if (i % 2 == 0) {
          auto r = db->GetMeta(forAlice());
          if (r.error || nlohmann::ordered_json(r.value).dump() != want_meta) ++wrong;
        } else {
          auto r = db->ListMedia(forAlice());
          if (r.error || r.value.total != 8 || r.value.items.size() != 8) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The tally behind the cheap counts follows every kind of write, and an
// existing library gets it filled at its next start.
class TallyTest : public StoreTest {};

// A user with more devices than the listing merges one by one gets the
// same order: newest first, equal capture times by device, then in record
// order; every page of it.
TEST_F(TallyTest, ManyDevicesListInTheMergedOrder) {
  const std::string alice = AddUser("alice");
  std::vector<std::string> devices;
  for (int i = 0; i < 18; ++i) {
    devices.push_back(AddDevice(alice, "d" + std::to_string(i)));
  }
  const char* times[] = {"2024-01-01T10:00:00+08:00", "2023-06-01T10:00:00+08:00"};
  int n = 0;
  // Eighteen devices are filed twice over. As 18 is even, a device gets the same time in both
  // rounds: d0 is filed as numbers 0 and 18, both in 2024. So a device holds two records of equal
  // capture time, and eighteen records share each time, which puts both tie rules to work.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& d : devices) {
      Media m = Sample(d, "r" + std::to_string(n));
      m.CapturedAt = util::ParseRFC3339(times[n++ % 2]).value;
      m.Year = m.CapturedAt.Year();
      ASSERT_FALSE(db_->CreateMedia(m).error);
    }
  }
  // The filing order: SQLite's row id, or the number PostgreSQL keeps beside
  // each record.
  const std::string filed = OnPostgres() ? " JOIN media_order o ON o.media_id = m.id" : "";
  const std::string order = OnPostgres() ? "o.seq" : "m.rowid";
  Table want = Rows("SELECT m.external_id FROM media m" + filed + " ORDER BY m.captured_at DESC, m.device_id, " + order);
  // Year 0 means no year condition. The full listing has 36 records and the 2024 one has 18, so
  // ten pages of five reach the end of both.
  for (int64_t year : {int64_t{0}, int64_t{2024}}) {
    SCOPED_TRACE(year);
    if (year > 0) {
      want = Rows("SELECT m.external_id FROM media m" + filed + " WHERE m.year = 2024 " +
                  "ORDER BY m.captured_at DESC, m.device_id, " + order);
    }
    const std::vector<std::string> got = listPages(*db_, alice, year, 10, static_cast<int64_t>(want.size()));
    ASSERT_EQ(got.size(), want.size());
    // The order is fully determined here, ties included, so the ids must match position by
    // position.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i][0]) << i;
  }
}

// Capture times that an older tool stored as numbers (the column's affinity
// makes digits a number) sort before every text in SQLite's order; a page
// holding them still lists in the statement's order, for the plain and the
// year listing, page by page.
TEST_F(TallyTest, CaptureTimesStoredAsNumbersListInTheStatementsOrder) {
  if (OnPostgres()) GTEST_SKIP() << "SQLite's own storage classes";
  const std::string alice = AddUser("alice");
  const std::string phone = AddDevice(alice, "phone");
  const std::string cam = AddDevice(alice, "cam");
  const char* times[] = {"2024-01-01T10:00:00+08:00", "2024-02-01T10:00:00+08:00"};
  // Records 0, 3, 6 and 9 get the February time and the other eight the January one, with the two
  // devices taking turns, so there are ties both within a device and across the two.
  for (int i = 0; i < 12; ++i) {
    Media m = Sample(i % 2 ? phone : cam, "r" + std::to_string(i));
    m.CapturedAt = util::ParseRFC3339(times[i % 3 == 0]).value;
    m.Year = 2024;
    ASSERT_FALSE(db_->CreateMedia(m).error);
  }
  ASSERT_EQ(Exec("UPDATE media SET captured_at = '900000000' WHERE external_id IN ('r1', 'r4');"
                 "UPDATE media SET captured_at = '1700000000' WHERE external_id IN ('r2', 'r7');"),
            "");
  // Makes sure the column really turned the digits into integers. Had they stayed text, the
  // listing would agree without touching the case under test.
  ASSERT_EQ(Scalar("SELECT COUNT(*) FROM media WHERE typeof(captured_at) = 'integer'"), "4");
  // Going newest first puts the four numbers last, and among themselves by value: 1700000000 comes
  // before 900000000. Compared as text it would be the other way round, since "9" is greater than
  // "1".
  const Table want =
      Rows("SELECT external_id FROM media ORDER BY captured_at DESC, device_id, rowid");
  for (int64_t year : {int64_t{0}, int64_t{2024}}) {
    SCOPED_TRACE(year);
    // Four pages of five cover the twelve records and one empty page. The numbers take the last
    // four places, so the change from text to numbers falls in the middle of page 2.
    const std::vector<std::string> got = listPages(*db_, alice, year, 4);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i][0]) << i;
  }
}

TEST_F(TallyTest, FollowsEveryWrite) {
  const std::string alice = AddUser("alice");
  const std::string phone = AddDevice(alice, "phone");
  const std::string pad = AddDevice(alice, "pad");
  for (const char* e : {"1", "2", "3", "4"}) ASSERT_FALSE(db_->CreateMedia(Sample(phone, e)).error);
  ASSERT_FALSE(db_->CreateMedia(Sample(pad, "5")).error);
  ASSERT_FALSE(db_->CreateMedia(Sample(pad, "5")).error);  // refiled: still one

  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    // Counts the records in the same database file with plain statements, so a tally that has
    // drifted shows up against them.
    Plain p{path_};
    for (bool trashed : {false, true}) {
      // Not asking about likes, liked and not liked are three separate cases. With two trash
      // states and three device choices this makes 18 totals after each step.
      for (std::optional<bool> liked : {std::optional<bool>(), std::optional<bool>(true),
                                        std::optional<bool>(false)}) {
        for (const std::string& device : {std::string(), phone, pad}) {
          MediaFilter f;
          f.UserID = alice;
          f.Trashed = trashed;
          f.Liked = liked;
          f.DeviceID = device;
          EXPECT_EQ(db_->ListMedia(f).value.total, p.count(f));
        }
      }
    }
    // The facets and places tallies: every filter they answer.
    const std::vector<void (*)(MediaFilter&)> filters = {
        [](MediaFilter&) {},
        [](MediaFilter& f) { f.Trashed = true; },
        [](MediaFilter& f) { f.Liked = true; },
        [](MediaFilter& f) { f.Year = 2024; },
        [](MediaFilter& f) { f.Year = 2023, f.Month = 7; },
        [](MediaFilter& f) { f.MediaType = "video"; },
        [](MediaFilter& f) { f.HasLocation = true; },
        [](MediaFilter& f) { f.Liked = true, f.Year = 2024, f.HasLocation = true; },
        [](MediaFilter& f) { f.Liked = true, f.DeviceID = "x"; },
        [](MediaFilter& f) { f.Trashed = true, f.Year = 2023; },
    };
    // These go through the summary as well as the listing. The device "x" does not exist, so its
    // filter must give zero totals in the listing and not fall back to the user's whole count.
    for (auto change : filters) {
      MediaFilter f;
      f.UserID = alice;
      change(f);
      expectSameMeta(db_->GetMeta(f).value, p.meta(f), step);
      EXPECT_EQ(db_->ListMedia(f).value.total, p.count(f));
    }
  };
  check("filed");
  ASSERT_FALSE(db_->UpdateLike(Sample(phone, "1").ID, alice, true));
  // Liking a record that is already liked must leave the tallies alone; an update that counted
  // regardless would make two likes out of one record.
  ASSERT_FALSE(db_->UpdateLike(Sample(phone, "1").ID, alice, true));  // no change
  ASSERT_FALSE(db_->UpdateTrash(Sample(phone, "2").ID, alice, true));
  ASSERT_FALSE(db_->UpdateTrash(Sample(pad, "5").ID, alice, true));
  check("marked");
  ASSERT_FALSE(db_->UpdateTrash(Sample(pad, "5").ID, alice, false));
  ASSERT_FALSE(db_->DeleteMedia(Sample(phone, "3").ID, alice).error);
  check("restored and deleted");
  // Changes the device behind the store's back, so the triggers have to take the record out of the
  // phone's counts and add it to the pad's.
  ASSERT_EQ(Exec("UPDATE media SET device_id = '" + pad + "' WHERE external_id = '4'"), "");
  check("moved");
  // Registration refiles a record with a new position and place; tools may
  // change the date and type or leave NULL places.
  Media refiled = Sample(phone, "2");
  // Record 2 is in the trash at this point. Refiling it without a latitude and in another city has
  // to lower the located count and move the place entry without adding a record.
  refiled.Latitude.reset();
  refiled.City = "Kyoto";
  ASSERT_FALSE(db_->CreateMedia(refiled).error);
  ASSERT_EQ(Exec("UPDATE media SET latitude = NULL, city = NULL, country = NULL "
                 "WHERE external_id = '1'"),
            "");
  // Year, month and type are parts of the facet key, so this edit has to leave the old key and
  // enter a new one in the same update.
  ASSERT_EQ(Exec("UPDATE media SET year = 2023, month = 7, media_type = 'video', address = NULL "
                 "WHERE external_id = '4'"),
            "");
  check("refiled and edited");
  ASSERT_EQ(Exec("UPDATE media SET latitude = 1, city = 'Kyoto', country = '' "
                 "WHERE external_id = '1'"),
            "");
  check("edited back");
  // Another tool may store a place as a blob, which sorts after every text
  // in the tallies' keys (not among them by its bytes).
  ASSERT_EQ(Exec("UPDATE media SET city = CAST('Aardvark' AS BLOB), "
                 "address = CAST('A Blob Rd' AS BLOB) WHERE external_id = '1'"),
            "");
  check("places stored as blobs");
  ASSERT_FALSE(db_->EmptyTrash(alice).error);
  check("trash emptied");
  // The device takes its records with it, so their counts have to disappear from the tallies as
  // well.
  ASSERT_FALSE(db_->DeleteDevice(pad, alice));
  check("device deleted");
  // A negative count means something was taken away twice or from a key it was never added to.
  // Sums over several rows could hide that, so the rows are checked directly.
  for (const char* t : {"media_tally", "media_tally_facets", "media_tally_cities",
                        "media_tally_addresses", "media_tally_addresses_year"}) {
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + t + " WHERE n < 0"), "0") << t;
  }
  // The located records are a part of those counted, so located has to stay between 0 and n.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media_tally_facets WHERE located < 0 OR located > n"),
            "0");
}

// The city and address lists against the records they count, on either
// engine, through every kind of write: filing and refiling, like and trash
// marks, a record moved to another device, NULL places (possible from older
// tools), deletions; with ties in the counts.
TEST_F(TallyTest, PlaceListsFollowEveryWrite) {
  const std::string alice = AddUser("alice");
  const std::string phone = AddDevice(alice, "phone");
  const std::string pad = AddDevice(alice, "pad");
  const std::string bob = AddUser("bob");
  // Bob gets a record in one of alice's places, Gion in Kyoto. It must not raise her counts.
  const std::string bobs = AddDevice(bob, "phone");
  struct Place {
    const char* device;
    const char* ext;
    const char* city;
    const char* country;
    const char* address;
    int64_t year;
  };
  // The places are set up for ties. Alice's cities come out as Kyoto 3, Lyon 2, then Osaka without
  // a country and Osaka in Japan with 1 each. Her addresses are Gion 2 and Arashiyama 1 in Kyoto,
  // Rue B and Rue A with 1 each in Lyon, and Umeda 2 in Osaka, where records 3 and 8 share the
  // city and address though their countries differ.
  const Place places[] = {
      {"phone", "1", "Kyoto", "Japan", "Gion", 2024},   {"phone", "2", "Kyoto", "Japan", "Gion", 2023},
      {"phone", "3", "Osaka", "Japan", "Umeda", 2024},  {"phone", "4", "Lyon", "France", "Rue A", 2024},
      {"pad", "5", "Kyoto", "Japan", "Arashiyama", 2024}, {"pad", "6", "Lyon", "France", "Rue B", 2022},
      {"pad", "7", "", "", "", 2024},                    {"pad", "8", "Osaka", "", "Umeda", 2024},
      {"bob", "9", "Kyoto", "Japan", "Gion", 2024},
  };
  for (const Place& p : places) {
    const std::string device = std::string(p.device) == "phone" ? phone : std::string(p.device) == "pad" ? pad : bobs;
    Media m = Sample(device, p.ext);
    m.City = p.city;
    m.Country = p.country;
    m.Address = p.address;
    m.Year = p.year;
    ASSERT_FALSE(db_->CreateMedia(m).error);
  }

  auto quote = [](const std::string& s) { return "'" + s + "'"; };
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    struct Case {
      bool trashed;
      bool liked;
      std::string device;
      int64_t year;
    };
    for (const Case& c : {Case{false, false, "", 0}, Case{false, true, "", 0}, Case{true, false, "", 0},
                          Case{false, false, pad, 0}, Case{false, false, "", 2024},
                          Case{false, true, "", 2024}, Case{true, false, phone, 2024}}) {
      MediaFilter f;
      f.UserID = alice;
      f.Trashed = c.trashed;
      // A case without liked leaves the field unset rather than false, matching the condition text
      // built below.
      if (c.liked) f.Liked = true;
      f.DeviceID = c.device;
      f.Year = c.year;
      std::string where = " FROM media m JOIN devices d ON d.id = m.device_id WHERE d.user_id = " + quote(alice) +
                          " AND m.is_trashed = " + (c.trashed ? "1" : "0");
      if (c.liked) where += " AND m.is_liked = 1";
      if (!c.device.empty()) where += " AND m.device_id = " + quote(c.device);
      if (c.year > 0) where += " AND m.year = " + std::to_string(c.year);
      // NULL before every text (IS NOT NULL: false before true on both).
      const Table cities = Rows("SELECT COALESCE(m.country, ''), COALESCE(m.city, ''), COUNT(*)" + where +
                                " AND m.city <> '' AND m.city IS NOT NULL GROUP BY m.country, m.city "
                                "ORDER BY COUNT(*) DESC, m.country IS NOT NULL, m.country, m.city IS NOT NULL, m.city");
      // Ties have a fixed order in these two statements: cities by country and then city going up,
      // addresses with the same count by name going down. The lists are therefore compared
      // exactly, without the sorting that expectSameMeta does.
      const Table addresses = Rows("SELECT COALESCE(m.city, ''), COALESCE(m.address, ''), COUNT(*)" + where +
                                   " AND m.address <> '' AND m.address IS NOT NULL GROUP BY m.city, m.address "
                                   "ORDER BY m.city IS NOT NULL, m.city, COUNT(*) DESC, m.address DESC");
      Result<MediaMeta> got = db_->GetMeta(f);
      ASSERT_FALSE(got.error) << got.error.message();
      // Brings the summary into the form of the statement's rows, with the counts as text, so that
      // a mismatch prints two comparable tables.
      Table got_cities, got_addresses;
      for (const CityMeta& m : got.value.Cities) got_cities.push_back({m.Country, m.City, std::to_string(m.Count)});
      for (const AddressMeta& m : got.value.Addresses) {
        got_addresses.push_back({m.City, m.Address, std::to_string(m.Count)});
      }
      EXPECT_EQ(got_cities, cities) << c.trashed << c.liked << c.device << c.year;
      EXPECT_EQ(got_addresses, addresses) << c.trashed << c.liked << c.device << c.year;
    }
  };
  check("filed");
  ASSERT_FALSE(db_->UpdateLike(Sample(phone, "1").ID, alice, true));
  ASSERT_FALSE(db_->UpdateLike(Sample(pad, "5").ID, alice, true));
  ASSERT_FALSE(db_->UpdateTrash(Sample(phone, "4").ID, alice, true));
  // Record 1 is liked and then trashed, so both its count and its liked count have to change
  // sides.
  ASSERT_FALSE(db_->UpdateTrash(Sample(phone, "1").ID, alice, true));
  check("marked");
  // Moves record 3 from Umeda into Gion, an entry that already exists, so one count falls and
  // another rises while the number of records stays.
  Media refiled = Sample(phone, "3");
  refiled.City = "Kyoto";
  refiled.Address = "Gion";
  ASSERT_FALSE(db_->CreateMedia(refiled).error);
  ASSERT_EQ(Exec("UPDATE media SET device_id = " + quote(pad) + " WHERE external_id = '2'"), "");
  check("refiled and moved");
  // A NULL city drops the records from the city list, but their addresses remain and move to the
  // entries without a city, which sort first.
  ASSERT_EQ(Exec("UPDATE media SET city = NULL WHERE external_id IN ('5', '6')"), "");
  ASSERT_EQ(Exec("UPDATE media SET country = NULL, address = NULL WHERE external_id = '8'"), "");
  check("NULL places");
  ASSERT_FALSE(db_->UpdateLike(Sample(pad, "5").ID, alice, false));
  ASSERT_FALSE(db_->UpdateTrash(Sample(pad, "6").ID, alice, true));
  ASSERT_EQ(Exec("UPDATE media SET city = 'Lyon', country = 'France' WHERE external_id IN ('6', '8')"), "");
  check("marked and edited back");
  // Record 5 is deleted while its city is still NULL, so the triggers have to find the NULL key
  // again in order to take it out.
  ASSERT_FALSE(db_->DeleteMedia(Sample(pad, "5").ID, alice).error);
  ASSERT_FALSE(db_->EmptyTrash(alice).error);
  check("deleted");
  ASSERT_FALSE(db_->DeleteDevice(pad, alice));
  check("device deleted");
  std::vector<std::string> tallies{"media_tally_cities", "media_tally_addresses", "media_tally_addresses_year"};
  if (OnPostgres()) {
    tallies.insert(tallies.end(), {"media_tally_user_addresses", "media_tally_user_addresses_year"});
  }
  for (const std::string& t : tallies) {
    // Liked records are a part of the records in a place, so liked has to lie between 0 and n in
    // each row.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + t + " WHERE n < 0 OR liked < 0 OR liked > n"), "0") << t;
  }
}

// Every tally and the listing equal a count of the records, whichever build
// started last on the catalogue: one filing trigger counts a filing in all
// tallies here, where an older build's start puts back a trigger per tally
// (under the same names) and its filing trigger without the counts, and the
// next start of this build takes them over again. A filing counted twice or
// not at all, in any tally, shows.
TEST_F(TallyTest, FilingsCountOnceWhicheverBuildStartedLast) {
  if (!OnPostgres()) GTEST_SKIP() << "the PostgreSQL store's triggers";
  const std::string alice = AddUser("alice");
  const std::string phone = AddDevice(alice, "phone");
  const std::string pad = AddDevice(alice, "pad");
  const std::string bobs = AddDevice(AddUser("bob"), "phone");

  struct Tally {
    const char* table;
    const char* columns;  // as the recount gives them
    const char* recount;
  };
  // Each tally is paired with the grouping it stands for. COUNT(latitude) skips NULL and so gives
  // the located records. The columns have to be in the same order as the recount's, because EXCEPT
  // matches them by position.
  const Tally tallies[] = {
      {"media_tally", "device_id, is_trashed, is_liked, n",
       "SELECT device_id, is_trashed, is_liked, COUNT(*) FROM media GROUP BY 1, 2, 3"},
      {"media_tally_facets", "device_id, is_trashed, is_liked, media_type, year, month, n, located",
       "SELECT device_id, is_trashed, is_liked, media_type, year, month, COUNT(*), COUNT(latitude) "
       "FROM media GROUP BY 1, 2, 3, 4, 5, 6"},
      {"media_tally_cities", "device_id, is_trashed, year, country, city, n, liked",
       "SELECT device_id, is_trashed, year, country, city, COUNT(*), COUNT(*) FILTER (WHERE is_liked = 1) "
       "FROM media GROUP BY 1, 2, 3, 4, 5"},
      {"media_tally_addresses", "device_id, is_trashed, city, address, n, liked",
       "SELECT device_id, is_trashed, city, address, COUNT(*), COUNT(*) FILTER (WHERE is_liked = 1) "
       "FROM media GROUP BY 1, 2, 3, 4"},
      {"media_tally_addresses_year", "device_id, is_trashed, year, city, address, n, liked",
       "SELECT device_id, is_trashed, year, city, address, COUNT(*), COUNT(*) FILTER (WHERE is_liked = 1) "
       "FROM media GROUP BY 1, 2, 3, 4, 5"},
      {"media_tally_user_addresses", "user_id, is_trashed, city, address, n, liked",
       "SELECT d.user_id, m.is_trashed, m.city, m.address, COUNT(*), COUNT(*) FILTER (WHERE m.is_liked = 1) "
       "FROM media m JOIN devices d ON d.id = m.device_id GROUP BY 1, 2, 3, 4"},
      {"media_tally_user_addresses_year", "user_id, is_trashed, year, city, address, n, liked",
       "SELECT d.user_id, m.is_trashed, m.year, m.city, m.address, COUNT(*), "
       "COUNT(*) FILTER (WHERE m.is_liked = 1) FROM media m JOIN devices d ON d.id = m.device_id "
       "GROUP BY 1, 2, 3, 4, 5"},
  };
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const Tally& t : tallies) {
      // A key whose records have gone may stay behind with a count of 0. The recount has no group
      // for it, so such rows are left out of the comparison.
      const std::string kept = std::string("SELECT ") + t.columns + " FROM " + t.table + " WHERE n <> 0";
      // The difference is taken both ways, since one direction alone would miss rows that exist
      // just on the other side. EXCEPT treats two NULLs as the same, so entries with NULL places
      // can be matched, which an ordinary equality would not do.
      EXPECT_EQ(Rows("(" + kept + " EXCEPT ALL " + t.recount + ") UNION ALL (" + t.recount + " EXCEPT ALL " +
                     kept + ")"),
                Table())
          << t.table;
    }
    // One direction is enough here together with the check below: if the listing has nothing the
    // records lack and both have the same number of rows, they are equal.
    EXPECT_EQ(Rows("SELECT media_id, user_id, is_trashed, captured_at, device_id, seq FROM media_listing "
                   "EXCEPT ALL SELECT m.id, d.user_id, m.is_trashed, m.captured_at, m.device_id, o.seq "
                   "FROM media m JOIN devices d ON d.id = m.device_id JOIN media_order o ON o.media_id = m.id"),
              Table());
    EXPECT_EQ(Scalar("SELECT (SELECT COUNT(*) FROM media) - (SELECT COUNT(*) FROM media_listing)"), "0");
  };
  // Records of a few places, dates and marks; a NULL place (from another
  // tool) takes its own row in every place tally.
  int n = 0;
  auto file = [&](int count) {
    for (int i = 0; i < count; ++i, ++n) {
      // The numbering carries on from one call to the next, so later batches file new records. The
      // remainders spread them over three devices, two cities, five streets, three years and
      // twelve months.
      Media m = Sample(n % 3 == 0 ? phone : n % 3 == 1 ? pad : bobs, "e" + std::to_string(n));
      m.City = n % 4 == 0 ? "Kyoto" : "Osaka";
      m.Address = "Street " + std::to_string(n % 5);
      m.Year = 2020 + n % 3;
      m.Month = 1 + n % 12;
      if (n % 7 == 0) m.Latitude.reset();
      if (n % 6 == 0) m.MediaType = "video";
      ASSERT_FALSE(db_->CreateMedia(m).error);
    }
    // Goes round CreateMedia with a plain INSERT that arrives already liked and with NULL places,
    // so the filing trigger has to count the like and the NULL keys at once.
    ASSERT_EQ(Exec("INSERT INTO media (id, device_id, external_id, media_type, filename, captured_at, year, month, "
                   "day, city, country, address, is_liked) VALUES ('raw" + std::to_string(n) + "', '" + pad +
                   "', 'raw" + std::to_string(n) + "', 'photo', 'f', '2021-02-03 04:05:06', 2021, 2, 3, NULL, "
                   "NULL, NULL, 1)"),
              "");
    // The offsets rely on batches of 12, which leave n a multiple of 3. After the first batch n is
    // 12: e9, e6 and e3 are the phone's and e10 is the pad's. Another batch size could aim these
    // calls at a record on a different device.
    ASSERT_FALSE(db_->UpdateLike(Sample(phone, "e" + std::to_string(n - 3)).ID, alice, true));
    ASSERT_FALSE(db_->UpdateTrash(Sample(pad, "e" + std::to_string(n - 2)).ID, alice, true));
    ASSERT_FALSE(db_->CreateMedia(Sample(phone, "e" + std::to_string(n - 6))).error);  // refiled
    ASSERT_FALSE(db_->DeleteMedia(Sample(phone, "e" + std::to_string(n - 9)).ID, alice).error);
  };
  file(12);
  check("this build");

  // An older build starts: its trigger per tally counts filings again, and
  // its filing trigger gives the number and the listing entry alone.
  std::string older =
      "CREATE OR REPLACE FUNCTION media_order_insert() RETURNS trigger LANGUAGE plpgsql AS $$ "
      "DECLARE n BIGINT; BEGIN "
      "INSERT INTO media_order (media_id) VALUES (NEW.id) RETURNING seq INTO n; "
      "INSERT INTO media_listing VALUES (NEW.id, (SELECT user_id FROM devices WHERE id = NEW.device_id), "
      "NEW.is_trashed, NEW.captured_at, NEW.device_id, n); "
      "RETURN NULL; END $$;";
  // Puts the per-tally triggers back, calling the tallies' own change functions. From here on the
  // counting happens there, as the filing function above no longer does it.
  for (const char* t : {"media_tally", "media_tally_facets", "media_tally_cities", "media_tally_addresses",
                        "media_tally_user_addresses"}) {
    older += std::string("CREATE OR REPLACE TRIGGER ") + t + "_insert_delete AFTER INSERT OR DELETE ON media " +
             "FOR EACH ROW EXECUTE FUNCTION " + t + "_change();";
  }
  ASSERT_EQ(Exec(older), "");
  file(12);
  check("an older build");

  // Starting again has to swap the triggers back. The next batch is what proves it: with both
  // kinds active, a new filing would be counted twice.
  ASSERT_FALSE(db_->Init());
  file(12);
  check("this build again");
  ASSERT_FALSE(db_->DeleteDevice(pad, alice));
  check("device deleted");
}

TEST_F(TallyTest, ExistingLibraryIsCountedAtNextStart) {
  const std::string alice = AddUser("alice");
  const std::string phone = AddDevice(alice);
  for (const char* e : {"1", "2", "3"}) ASSERT_FALSE(db_->CreateMedia(Sample(phone, e)).error);
  // Leaves two records out of the trash and one in it, the totals expected after the recount.
  ASSERT_FALSE(db_->UpdateTrash(Sample(phone, "3").ID, alice, true));
  // As a library from before the tally.
  std::string drop;
  for (const char* t : {"media_tally", "media_tally_facets", "media_tally_cities",
                        "media_tally_addresses", "media_tally_addresses_year"}) {
    drop += std::string("DROP TRIGGER ") + t + "_insert; DROP TRIGGER " + t + "_delete; " +
            "DROP TRIGGER " + t + "_update; DROP TABLE " + t + ";";
  }
  // And the covering indexes an earlier build made for the summary.
  drop += "CREATE INDEX idx_media_facets ON media(device_id, is_trashed, year);"
          "CREATE INDEX idx_media_places ON media(device_id, is_trashed, city);";
  // And a place tally of a first form, with a trigger that would fail every
  // write if it were left behind.
  drop += "CREATE TABLE media_tally_places (x NOT NULL);"
          "CREATE TRIGGER media_tally_places_insert AFTER INSERT ON media BEGIN "
          "INSERT INTO media_tally_places VALUES (NULL); END;";
  // And without the indexes added since.
  drop += "DROP INDEX idx_media_sync; DROP INDEX idx_media_list_year;";
  ASSERT_EQ(Exec(drop), "");
  // The store is closed and opened anew to stand for a restart on the altered file.
  db_.reset();
  auto again = DB::New(path_);
  ASSERT_FALSE(again.error);
  db_ = std::move(again.value);
  // Capturing starts after the database is opened, so the collected lines are those written during
  // Init.
  testing::internal::CaptureStderr();
  ASSERT_FALSE(db_->Init());
  // Each step that reads every record is logged before and after it.
  std::vector<std::string> logged;
  {
    std::istringstream in(testing::internal::GetCapturedStderr());
    // The first 20 characters stand before the "[db]" part and are cut off, so the lines can be
    // compared as fixed text. Shorter lines are kept whole, because substr throws when the start
    // lies beyond the end.
    for (std::string line; std::getline(in, line);) logged.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  auto has = [&logged](const std::string& line) {
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  };
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(), "[db] 数据库里已有 3 条记录，这次启动要补建索引、计数或统计，可能需要几分钟");
  for (const char* step : {"建立索引 idx_media_sync", "建立索引 idx_media_list_year", "读取已有记录",
                           "统计计数表 media_tally",
                           "统计计数表 media_tally_facets", "统计计数表 media_tally_addresses_year"}) {
    EXPECT_TRUE(has(std::string("[db] 正在") + step + "…")) << step;
  }
  EXPECT_FALSE(has("[db] 正在建立索引 idx_media_list_liked…"));  // it was there
  // The elapsed time differs from run to run, so the last line is matched by its beginning; rfind
  // with position 0 finds the text there or not at all.
  EXPECT_EQ(logged.back().rfind("[db] 数据库准备完成，共用时 ", 0), 0u) << logged.back();
  MediaFilter f;
  f.UserID = alice;
  EXPECT_EQ(db_->ListMedia(f).value.total, 2);
  f.Trashed = true;
  EXPECT_EQ(db_->ListMedia(f).value.total, 1);
  testing::internal::CaptureStderr();
  ASSERT_FALSE(db_->Init());  // a second start does not count them again, and says nothing
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(db_->ListMedia(f).value.total, 1);
  MediaFilter all;
  all.UserID = alice;
  expectSameMeta(db_->GetMeta(all).value, Plain{path_}.meta(all), "refilled");
  all.Year = 2024;
  expectSameMeta(db_->GetMeta(all).value, Plain{path_}.meta(all), "refilled, year");
  EXPECT_EQ(db_->ListMedia(all).value.total, 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                   "('idx_media_facets', 'idx_media_places', 'media_tally_places', "
                   "'media_tally_places_insert')"),
            "0");
  // Filing works again only because the leftover trigger is gone; it inserts NULL into a NOT NULL
  // column, which would abort the INSERT on media.
  EXPECT_FALSE(db_->CreateMedia(Sample(phone, "4")).error);

  // One tally missing alone is counted from the records directly.
  ASSERT_EQ(Exec("DROP TRIGGER media_tally_cities_insert; DROP TRIGGER media_tally_cities_delete; "
                 "DROP TRIGGER media_tally_cities_update; DROP TABLE media_tally_cities;"),
            "");
  testing::internal::CaptureStderr();
  ASSERT_FALSE(db_->Init());
  const std::string again_logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(again_logged.find("[db] 正在统计计数表 media_tally_cities…"), std::string::npos) << again_logged;
  // With one tally missing, the shared pass over the records, which fed several tallies above,
  // must not be announced.
  EXPECT_EQ(again_logged.find("读取已有记录"), std::string::npos) << again_logged;
  // The filter still carries the year from the earlier comparison; 0 takes it off again.
  all.Year = 0;
  expectSameMeta(db_->GetMeta(all).value, Plain{path_}.meta(all), "one tally refilled");
}

TEST_F(TallyTest, NewLibraryStartsQuietly) {
  // The fixture's database is closed before its directory is emptied, and the new one starts on a
  // path with no file. With no records to work through, Init has nothing to announce.
  db_.reset();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  auto fresh = DB::New(path_);
  ASSERT_FALSE(fresh.error);
  db_ = std::move(fresh.value);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(db_->Init());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TallyTest, FailuresAfterClose) {
  EXPECT_FALSE(db_->Close());
  MediaFilter f;
  f.UserID = "u";
  // A read after closing has to come back with an error of the unavailable kind and an empty,
  // usable value: no items and a total of 0.
  auto list = db_->ListMedia(f);
  EXPECT_TRUE(list.error);
  EXPECT_TRUE(list.value.items.empty());
  EXPECT_EQ(list.value.total, 0);
  auto meta = db_->GetMeta(f);
  EXPECT_EQ(meta.error.message(), "database is closed");
  EXPECT_TRUE(meta.error.is(ErrorKind::kUnavailable));
  EXPECT_TRUE(list.error.is(ErrorKind::kUnavailable));
}

}  // namespace
}  // namespace kestrum::db
