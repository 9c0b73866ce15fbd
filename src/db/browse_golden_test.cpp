// The browsing answers pinned: a seeded library with ties in the capture
// time, records without a place (empty and NULL), liked and trashed ones,
// several devices and two users, read through a table of filter
// combinations and pages (past the end included). The answers were captured
// from the store as it stood before the reads were tuned
// (testdata/browse_golden.txt) and every later form of the statements must
// give them unchanged: the same records in the same order, the same totals,
// the same summary groups in the same order.
//
// KESTRUM_WRITE_GOLDEN=1 rewrites the file from the store under test; only
// ever do that with a store whose answers are known to be right.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/postgres/migrate.h"
#include "db/store_fixture.h"
#include "util/time.h"

namespace kestrum::db {
namespace {

std::filesystem::path goldenPath() {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / "browse_golden.txt";
}

// A small deterministic generator, so the library is the same on every run
// and on every machine.
struct Lcg {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
  int pick(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

class BrowseGoldenTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
    // Ids whose sorted order differs from the order they were made in.
    for (const char* d : {"a-phone", "a-cam", "a-pad"}) {
      ASSERT_FALSE(db_->UpsertDevice(alice_, d, d, "ios").error);
    }
    ASSERT_FALSE(db_->UpsertDevice(bob_, "b-phone", "b-phone", "android").error);

    // Few distinct capture times, so that many records share one (within a
    // device and across devices); one local time under two offsets.
    const char* times[] = {
        "2024-03-10T10:00:00+08:00", "2024-03-10T10:00:00+09:00", "2024-03-02T09:00:00+08:00",
        "2024-01-15T12:00:00+08:00", "2024-01-15T12:00:00Z",      "2023-12-31T23:59:59+08:00",
        "2023-05-20T08:00:00-05:00", "2023-05-01T07:00:00+09:00", "2023-05-01T07:00:00.250+09:00",
        "2022-12-31T23:59:59+08:00", "2022-02-02T02:02:02+08:00", "2021-07-04T12:00:00Z",
        "2021-07-04T12:00:00+08:00", "2019-11-11T11:11:11+08:00",
    };
    struct Place {
      const char* city;
      const char* country;
      const char* address;
    };
    const Place places[] = {
        {"Shanghai", "China", "The Bund"}, {"Shanghai", "China", "Nanjing Rd"},
        {"Paris", "France", "Rue A"},      {"Paris", "USA", "Main St"},
        {"Kyoto", "Japan", ""},            {"", "", "Lonely Rd"},
        {"", "", ""},                      {"Atlantis", "", "Deep St"},
        {"Kyoto", "Japan", "Temple Rd"},   {"Shanghai", "China", "The Bund"},
    };
    const char* types[] = {"photo", "photo", "photo", "video", "live_photo", "screenshot"};
    const struct {
      const char* device;
      const std::string* owner;
      int records;
    } devices[] = {{"a-phone", &alice_, 90}, {"a-cam", &alice_, 60}, {"a-pad", &alice_, 40},
                   {"b-phone", &bob_, 30}};

    // Records filed interleaved across devices, in no time order.
    Lcg rng{20240501};
    int left[4] = {devices[0].records, devices[1].records, devices[2].records, devices[3].records};
    for (int i = 0, filed = 0; filed < 220; ++i) {
      const int d = rng.pick(4);
      if (left[d] == 0) continue;
      --left[d];
      ++filed;
      const std::string ext = "e" + std::to_string(i);
      Media m = StoreTest::Sample(devices[d].device, ext);
      m.MediaType = types[rng.pick(6)];
      m.CapturedAt = util::ParseRFC3339(times[rng.pick(14)]).value;
      m.Year = m.CapturedAt.Year();
      m.Month = m.CapturedAt.Month();
      m.Day = m.CapturedAt.Day();
      const Place& p = places[rng.pick(10)];
      m.City = p.city;
      m.Country = p.country;
      m.Address = p.address;
      const int where = rng.pick(5);
      m.Latitude = where == 0 ? std::nullopt : std::optional<double>(30.5);
      m.Longitude = where <= 1 ? std::nullopt : std::optional<double>(120.5);
      ASSERT_FALSE(db_->CreateMedia(m).error);
      if (rng.pick(4) == 0) {
        ASSERT_FALSE(db_->UpdateLike(m.ID, *devices[d].owner, true));
      }
      if (rng.pick(6) == 0) {
        ASSERT_FALSE(db_->UpdateTrash(m.ID, *devices[d].owner, true));
      }
      // Places the API never writes but older tools may have: NULL texts.
      if (rng.pick(15) == 0) {
        ASSERT_EQ(Exec("UPDATE media SET city = NULL, country = NULL, address = NULL "
                       "WHERE id = '" + m.ID + "'"),
                  "");
      } else if (rng.pick(15) == 0) {
        ASSERT_EQ(Exec("UPDATE media SET country = NULL WHERE id = '" + m.ID + "'"), "");
      }
    }
    // A record refiled (the registration upsert) with another time and place.
    Media again = StoreTest::Sample("a-phone", "e0");
    again.CapturedAt = util::ParseRFC3339(times[0]).value;
    again.Year = 2024, again.Month = 3, again.Day = 10;
    again.City = "Paris", again.Country = "France", again.Address = "Rue A";
    ASSERT_FALSE(db_->CreateMedia(again).error);
  }

  std::string alice_, bob_;
};

using Change = void (*)(MediaFilter&);
struct Case {
  const char* name;
  Change change;
};

// The listing's filters, alone and combined as clients combine them.
const Case kListCases[] = {
    {"default", [](MediaFilter&) {}},
    {"trash", [](MediaFilter& f) { f.Trashed = true; }},
    {"liked", [](MediaFilter& f) { f.Liked = true; }},
    {"not liked", [](MediaFilter& f) { f.Liked = false; }},
    {"liked in trash", [](MediaFilter& f) { f.Liked = true, f.Trashed = true; }},
    {"not liked in trash", [](MediaFilter& f) { f.Liked = false, f.Trashed = true; }},
    {"device a-phone", [](MediaFilter& f) { f.DeviceID = "a-phone"; }},
    {"device a-cam", [](MediaFilter& f) { f.DeviceID = "a-cam"; }},
    {"device a-pad in trash", [](MediaFilter& f) { f.DeviceID = "a-pad", f.Trashed = true; }},
    {"bob's device", [](MediaFilter& f) { f.DeviceID = "b-phone"; }},
    {"unknown device", [](MediaFilter& f) { f.DeviceID = "nope"; }},
    {"type photo", [](MediaFilter& f) { f.MediaType = "photo"; }},
    {"type video", [](MediaFilter& f) { f.MediaType = "video"; }},
    {"type screenshot", [](MediaFilter& f) { f.MediaType = "screenshot"; }},
    {"year", [](MediaFilter& f) { f.Year = 2023; }},
    {"year and month", [](MediaFilter& f) { f.Year = 2024, f.Month = 3; }},
    {"month alone", [](MediaFilter& f) { f.Month = 5; }},
    {"day alone", [](MediaFilter& f) { f.Day = 31; }},
    {"year month day", [](MediaFilter& f) { f.Year = 2023, f.Month = 5, f.Day = 1; }},
    {"year nobody has", [](MediaFilter& f) { f.Year = 1999; }},
    {"city", [](MediaFilter& f) { f.City = "Paris"; }},
    {"city and country", [](MediaFilter& f) { f.City = "Paris", f.Country = "USA"; }},
    {"country alone", [](MediaFilter& f) { f.Country = "China"; }},
    {"address", [](MediaFilter& f) { f.Address = "The Bund"; }},
    {"has location", [](MediaFilter& f) { f.HasLocation = true; }},
    {"device and year", [](MediaFilter& f) { f.DeviceID = "a-phone", f.Year = 2024; }},
    {"device, year, month", [](MediaFilter& f) { f.DeviceID = "a-cam", f.Year = 2023, f.Month = 5; }},
    {"device and liked", [](MediaFilter& f) { f.DeviceID = "a-phone", f.Liked = true; }},
    {"device and not liked", [](MediaFilter& f) { f.DeviceID = "a-cam", f.Liked = false; }},
    {"year and liked", [](MediaFilter& f) { f.Year = 2024, f.Liked = true; }},
    {"year in trash", [](MediaFilter& f) { f.Year = 2024, f.Trashed = true; }},
    {"type and year", [](MediaFilter& f) { f.MediaType = "photo", f.Year = 2021; }},
    {"type, device, liked",
     [](MediaFilter& f) { f.MediaType = "photo", f.DeviceID = "a-pad", f.Liked = true; }},
    {"has location and year", [](MediaFilter& f) { f.HasLocation = true, f.Year = 2023; }},
    {"city in trash", [](MediaFilter& f) { f.City = "Shanghai", f.Trashed = true; }},
    {"everything", [](MediaFilter& f) {
       f.DeviceID = "a-phone", f.MediaType = "photo", f.Year = 2024, f.Month = 3, f.Day = 10;
       f.City = "Shanghai", f.Country = "China", f.Address = "The Bund", f.HasLocation = true;
       f.Liked = false;
     }},
};

// The summary's filters: each field it honours, the ones it ignores, and
// combinations.
const Case kMetaCases[] = {
    {"none", [](MediaFilter&) {}},
    {"trash", [](MediaFilter& f) { f.Trashed = true; }},
    {"liked", [](MediaFilter& f) { f.Liked = true; }},
    {"liked false", [](MediaFilter& f) { f.Liked = false; }},
    {"liked in trash", [](MediaFilter& f) { f.Liked = true, f.Trashed = true; }},
    {"type photo", [](MediaFilter& f) { f.MediaType = "photo"; }},
    {"type screenshot", [](MediaFilter& f) { f.MediaType = "screenshot"; }},
    {"device", [](MediaFilter& f) { f.DeviceID = "a-cam"; }},
    {"bob's device", [](MediaFilter& f) { f.DeviceID = "b-phone"; }},
    {"year", [](MediaFilter& f) { f.Year = 2024; }},
    {"year 2023", [](MediaFilter& f) { f.Year = 2023; }},
    {"year and month", [](MediaFilter& f) { f.Year = 2023, f.Month = 5; }},
    {"month alone", [](MediaFilter& f) { f.Month = 12; }},
    {"year nobody has", [](MediaFilter& f) { f.Year = 1999; }},
    {"ignored fields", [](MediaFilter& f) {
       f.Day = 3, f.City = "x", f.Country = "y", f.Address = "z", f.HasLocation = true;
       f.Page = 9, f.PerPage = 1;
     }},
    {"device and year", [](MediaFilter& f) { f.DeviceID = "a-phone", f.Year = 2024; }},
    {"type and year", [](MediaFilter& f) { f.MediaType = "video", f.Year = 2023; }},
    {"liked and year", [](MediaFilter& f) { f.Liked = true, f.Year = 2024; }},
    {"trash and year", [](MediaFilter& f) { f.Trashed = true, f.Year = 2023; }},
    {"everything", [](MediaFilter& f) {
       f.Trashed = false, f.Liked = true, f.MediaType = "photo", f.DeviceID = "a-phone";
       f.Year = 2024, f.Month = 3;
     }},
};

// Every answer as text lines, one per page or summary.
std::vector<std::string> answers(const DB& db, const std::string& alice, const std::string& bob) {
  std::vector<std::string> out;
  auto user_of = [&](bool bobs) { return bobs ? bob : alice; };
  for (bool bobs : {false, true}) {
    for (const Case& c : kListCases) {
      MediaFilter base;
      base.UserID = user_of(bobs);
      c.change(base);
      // Every page of 7 up to the first empty one (past the end), one far
      // past it; the defaults; a page of 30; everything in one page.
      auto read = [&](int64_t page, int64_t per_page) {
        MediaFilter f = base;
        f.Page = page;
        f.PerPage = per_page;
        auto got = db.ListMedia(f);
        std::ostringstream line;
        line << "list " << (bobs ? "bob " : "") << c.name << " | page " << page << "/"
             << per_page << " | ";
        if (got.error) {
          line << "error " << got.error.message();
        } else {
          line << "total " << got.value.total << " |";
          for (const Media& m : got.value.items) line << ' ' << m.ExternalID;
        }
        out.push_back(line.str());
        return !got.error && !got.value.items.empty();
      };
      for (int64_t p = 1; p <= 40 && read(p, 7); ++p) {
      }
      read(1000, 7);
      read(0, 0);
      read(2, 30);
      read(1, 1000);
    }
    for (const Case& c : kMetaCases) {
      MediaFilter f;
      f.UserID = user_of(bobs);
      c.change(f);
      auto got = db.GetMeta(f);
      out.push_back("meta " + std::string(bobs ? "bob " : "") + c.name + " | " +
                    (got.error ? "error " + got.error.message()
                               : nlohmann::ordered_json(got.value).dump()));
    }
  }
  return out;
}

TEST_F(BrowseGoldenTest, AnswersAsCaptured) {
  const std::vector<std::string> got = answers(*db_, alice_, bob_);
  if (const char* w = getenv("KESTRUM_WRITE_GOLDEN"); w != nullptr && std::string(w) == "1") {
    std::filesystem::create_directories(goldenPath().parent_path());
    std::ofstream out(goldenPath());
    for (const std::string& line : got) out << line << '\n';
    GTEST_SKIP() << "wrote " << goldenPath();
  }
  std::ifstream in(goldenPath());
  ASSERT_TRUE(in) << "missing " << goldenPath();
  std::vector<std::string> want;
  for (std::string line; std::getline(in, line);) want.push_back(line);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
}

// The same answers when deep pages start from listing marks: strides small
// enough that every page past the first few seeks from a mark, through
// ties in the capture time and across devices; read twice, so the second
// reading uses the marks the first one made.
TEST_F(BrowseGoldenTest, AnswersAsCapturedFromListingMarks) {
  std::ifstream in(goldenPath());
  ASSERT_TRUE(in) << "missing " << goldenPath();
  std::vector<std::string> want;
  for (std::string line; std::getline(in, line);) want.push_back(line);
  for (int64_t stride : {1, 2, 3, 7, 10}) {
    SCOPED_TRACE("stride " + std::to_string(stride));
    SetListingStride(*db_, stride);
    for (int round = 0; round < 2; ++round) {
      const std::vector<std::string> got = answers(*db_, alice_, bob_);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    }
  }
}

// Every write that moves records in, out of or along a listing leaves no
// stale mark behind: after each, every page through marks equals the page
// read by a second store on the same catalogue, whose default stride is
// too long for marks on these pages. On PostgreSQL, also the writes of
// another node.
TEST_F(BrowseGoldenTest, WritesLeaveNoStaleListingMarks) {
  Result<std::unique_ptr<DB>> plain = DB::Open(Where());
  ASSERT_FALSE(plain.error);
  ASSERT_FALSE(plain.value->Init());
  SetListingStride(*db_, 2);
  auto pages = [&](const DB& db, MediaFilter f) {
    std::string all;
    for (f.Page = 1; f.Page <= 40; ++f.Page) {
      auto got = db.ListMedia(f);
      EXPECT_FALSE(got.error);
      all += std::to_string(got.value.total) + ":";
      for (const Media& m : got.value.items) all += m.ExternalID + " ";
      all += "\n";
    }
    return all;
  };
  MediaFilter everything, liked, year;
  everything.UserID = liked.UserID = year.UserID = alice_;
  everything.PerPage = liked.PerPage = year.PerPage = 5;
  liked.Liked = true;
  year.Year = 2024;
  // A listing of all the user's records (in the trash or not) against each
  // device's own listing: the same records, each device's in its order, and
  // across devices the newest capture time first, then by device id.
  auto agreesWithDevices = [&](bool trashed) {
    MediaFilter all = everything;
    all.Trashed = trashed;
    all.PerPage = 100000;
    const std::vector<Media> merged = db_->ListMedia(all).value.items;
    std::map<std::string, std::vector<std::string>> by_device;
    for (size_t i = 0; i < merged.size(); ++i) {
      by_device[merged[i].DeviceID].push_back(merged[i].ID);
      if (i == 0) continue;
      const std::string before = util::FormatDB(merged[i - 1].CapturedAt), at = util::FormatDB(merged[i].CapturedAt);
      EXPECT_TRUE(before > at || (before == at && merged[i - 1].DeviceID <= merged[i].DeviceID)) << "record " << i;
    }
    size_t listed = 0;
    for (const Device& d : db_->ListDevices(alice_).value) {
      MediaFilter one = all;
      one.DeviceID = d.ID;
      std::vector<std::string> ids;
      for (const Media& m : db_->ListMedia(one).value.items) ids.push_back(m.ID);
      listed += ids.size();
      EXPECT_EQ(ids, by_device[d.ID]) << d.ID;
    }
    EXPECT_EQ(listed, merged.size());
  };
  auto same = [&](const char* after) {
    SCOPED_TRACE(after);
    for (const MediaFilter& f : {everything, liked, year}) {
      const std::string through_marks = pages(*db_, f);
      EXPECT_EQ(through_marks, pages(*plain.value, f));
      EXPECT_EQ(pages(*db_, f), through_marks);  // the marks just made
    }
    agreesWithDevices(false);
    agreesWithDevices(true);
  };
  const std::string first = db_->ListMedia(everything).value.items.at(0).ID;
  const std::string last_in_2024 = [&] {
    MediaFilter f = year;
    f.PerPage = 1000;
    return db_->ListMedia(f).value.items.back().ID;
  }();
  same("nothing");
  Media newest = StoreTest::Sample("a-cam", "new");
  newest.CapturedAt = util::ParseRFC3339("2030-01-01T00:00:00Z").value;
  newest.Year = 2030, newest.Month = 1, newest.Day = 1;
  ASSERT_FALSE(db_->CreateMedia(newest).error);
  same("a new record first");
  Media tie = StoreTest::Sample("a-pad", "tie");
  tie.CapturedAt = util::ParseRFC3339("2024-03-10T10:00:00+08:00").value;
  tie.Year = 2024, tie.Month = 3, tie.Day = 10;
  ASSERT_FALSE(db_->CreateMedia(tie).error);
  same("a new record among ties");
  ASSERT_FALSE(db_->UpdateLike(last_in_2024, alice_, true));
  same("liked");
  ASSERT_FALSE(db_->UpdateTrash(first, alice_, true));
  same("trashed");
  ASSERT_FALSE(db_->UpdateTrash(first, alice_, false));
  same("restored");
  ASSERT_TRUE(db_->DeleteMedia(last_in_2024, alice_).value);
  same("deleted");
  ASSERT_FALSE(db_->UpdateTrash(first, alice_, true));
  ASSERT_FALSE(db_->EmptyTrash(alice_).error);
  same("trash emptied");
  ASSERT_FALSE(db_->DeleteDevice("a-cam", alice_));
  same("device deleted");
  if (!OnPostgres()) return;  // SQLite dates its marks within one process
  // Through another node: the oldest record trashed and a newest one filed,
  // which moves every other record one place along the listing and leaves
  // the total as it was; then a like.
  MediaFilter all = everything;
  all.PerPage = 1000;
  const std::vector<Media> now = db_->ListMedia(all).value.items;
  ASSERT_FALSE(now.empty());
  ASSERT_FALSE(plain.value->UpdateTrash(now.back().ID, alice_, true));
  Media newer = StoreTest::Sample("a-pad", "newer");
  newer.CapturedAt = util::ParseRFC3339("2031-01-01T00:00:00Z").value;
  newer.Year = 2031, newer.Month = 1, newer.Day = 1;
  ASSERT_FALSE(plain.value->CreateMedia(newer).error);
  same("trashed and filed through another node");
  MediaFilter pad = everything;
  pad.DeviceID = "a-pad";
  pad.PerPage = 1000;
  std::string unliked;
  for (const Media& m : db_->ListMedia(pad).value.items) {
    if (!m.IsLiked) unliked = m.ID;
  }
  ASSERT_FALSE(unliked.empty());
  ASSERT_FALSE(plain.value->UpdateLike(unliked, alice_, true));
  same("liked through another node");
}

// A store whose pool holds one connection reads deep pages through marks
// (walks included) without waiting on itself, from several threads at once.
TEST_F(BrowseGoldenTest, DeepPagesOnAOneConnectionPool) {
  Location one = Where();
  one.pool = 1;
  Result<std::unique_ptr<DB>> store = DB::Open(one);
  ASSERT_FALSE(store.error);
  ASSERT_FALSE(store.value->Init());
  SetListingStride(*store.value, 2);
  MediaFilter f;
  f.UserID = alice_;
  f.PerPage = 5;
  std::vector<std::string> want;
  for (f.Page = 1; f.Page <= 40; ++f.Page) {
    std::string page;
    for (const Media& m : db_->ListMedia(f).value.items) page += m.ID + " ";
    want.push_back(page);
  }
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      MediaFilter mine = f;
      for (int i = 0; i < 40; ++i) {
        mine.Page = 40 - (i + 10 * t) % 40;
        Result<ListResult> got = store.value->ListMedia(mine);
        std::string page;
        for (const Media& m : got.value.items) page += m.ID + " ";
        if (got.error || page != want[static_cast<size_t>(mine.Page - 1)]) ++wrong;
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The sync check against a lookup of each id on its own: order and
// duplicates of the request, ids of another device and of no device, and
// texts that JSON must escape or cannot carry as they are.
TEST_F(BrowseGoldenTest, SyncCheckAgreesWithOneLookupPerId) {
  const std::string nul("nul\0id", 6);
  ASSERT_FALSE(db_->SetMediaOriginal(StoreTest::Sample("a-phone", "e3").ID, "/files/o/x", 5));
  for (const std::string& odd : {std::string("quote\"back\\slash\ttab"), std::string("ünï©ødé 写真"),
                                 std::string("ctl\x01\n\x1f\x7f"), std::string("bad\xff\xfe utf8"),
                                 nul}) {
    ASSERT_FALSE(db_->CreateMedia(StoreTest::Sample("a-phone", odd)).error);
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 240; i += 3) ids.push_back("e" + std::to_string(i));
  for (int i = 0; i < 240; i += 7) ids.push_back("e" + std::to_string(i));
  ids.insert(ids.end(), {"quote\"back\\slash\ttab", "ünï©ødé 写真", "ctl\x01\n\x1f\x7f",
                         "bad\xff\xfe utf8", "", "E3", "e3 ", "missing", "quote\"back\\slash\ttab",
                         "[\"e3\"]", "e3\\", "\\u0065\\u0033"});

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* one = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw,
                               "SELECT id, has_original FROM media WHERE device_id = ? AND "
                               "external_id = ?",
                               -1, &one, nullptr),
            SQLITE_OK);
  auto check = [&](const std::string& device, const std::vector<std::string>& batch) {
    SCOPED_TRACE(device);
    auto got = db_->SyncCheck(device, batch);
    ASSERT_FALSE(got.error) << got.error.message();
    std::map<std::string, std::string> want_original;
    std::vector<std::string> want_media;
    for (const std::string& id : batch) {
      sqlite3_reset(one);
      sqlite3_bind_text(one, 1, device.data(), static_cast<int>(device.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(one, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(one) != SQLITE_ROW) {
        want_media.push_back(id);
      } else if (sqlite3_column_int64(one, 1) != 1) {
        want_original[id] =
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(one, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(one, 0)));
      }
    }
    EXPECT_EQ(got.value.NeedMedia, want_media);
    EXPECT_EQ(got.value.NeedOriginal, want_original);
  };
  for (const char* device : {"a-phone", "a-cam", "b-phone", "nope"}) check(device, ids);
  // A NUL byte in an id.
  ids.push_back(nul);
  check("a-phone", ids);
  EXPECT_EQ(db_->SyncCheck("a-phone", ids).value.NeedOriginal.count(nul), 1u);
  sqlite3_finalize(one);
  sqlite3_close(raw);
}

// The seeded library moved into PostgreSQL by kestrum-migrate answers every
// listing, summary, sync check and single read as it did on SQLite, and a
// second move into the now full database is refused. Needs the PostgreSQL
// test server (the store's "postgres." tests).
class MigrationTest : public BrowseGoldenTest {
 protected:
  MigrationTest() { sqlite_always_ = true; }
};

TEST_F(MigrationTest, MovedCatalogueAnswersAsBefore) {
  std::unique_ptr<pgtest::PgTestDatabase> target;
  try {
    target = std::make_unique<pgtest::PgTestDatabase>();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::vector<std::string> progress;
  Error err = MigrateToPostgres(path_, target->url(), [&](const std::string& line) { progress.push_back(line); });
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(progress.size(), 8u);
  EXPECT_EQ(progress[0], "users: 2 rows");
  EXPECT_EQ(progress[1], "devices: 4 rows");

  auto moved = DB::Open({target->url(), "", 4});
  ASSERT_FALSE(moved.error) << moved.error.message();
  ASSERT_FALSE(moved.value->Init());
  EXPECT_EQ(answers(*moved.value, alice_, bob_), answers(*db_, alice_, bob_));
  for (const std::string& user : {alice_, bob_}) {
    auto before = db_->ListDevices(user);
    auto after = moved.value->ListDevices(user);
    ASSERT_EQ(before.value.size(), after.value.size());
    for (size_t i = 0; i < before.value.size(); ++i) {
      EXPECT_EQ(nlohmann::ordered_json(after.value[i]).dump(), nlohmann::ordered_json(before.value[i]).dump());
    }
    MediaFilter all;
    all.UserID = user;
    all.PerPage = 1000;
    for (const Media& m : db_->ListMedia(all).value.items) {
      auto one = moved.value->GetMedia(m.ID, user);
      ASSERT_TRUE(one.value.has_value()) << m.ID;
      EXPECT_EQ(nlohmann::ordered_json(*one.value).dump(), nlohmann::ordered_json(m).dump());
    }
  }
  EXPECT_EQ(moved.value->CountMediaRecords().value, db_->CountMediaRecords().value);

  progress.clear();
  err = MigrateToPostgres(path_, target->url(), [&](const std::string& line) { progress.push_back(line); });
  EXPECT_EQ(err.message().rfind("the target database is not empty", 0), 0u) << err.message();
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(moved.value->CountMediaRecords().value, db_->CountMediaRecords().value);
}

}  // namespace
}  // namespace kestrum::db
