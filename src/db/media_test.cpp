// Media records.

#include <algorithm>
#include <functional>

#include "db/store_fixture.h"

namespace kestrum::db {
namespace {

// Each test gets two users with one device apiece, so it can check what the owner receives and
// also what another user must not see or change. SetUp runs before every test, so records filed by
// one test's own calls are set against freshly added users and devices.
class MediaTest : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    alice = AddUser("alice");
    bob = AddUser("bob");
    // The devices come after the users because AddDevice takes the owner's id, which AddUser has
    // just returned.
    phone = AddDevice(alice, "alice-phone");
    bobs = AddDevice(bob, "bob-phone");
  }

  // Reads a record the test knows to be there. The checks are EXPECT because ASSERT returns
  // without a value and so cannot stand in a function that returns one. When the record is
  // missing, the failure is noted and a default Media comes back, so value_or keeps the test from
  // reading an empty optional.
  Media mustGet(const std::string& id, const std::string& user) {
    auto r = db_->GetMedia(id, user);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_TRUE(r.value) << id;
    return r.value.value_or(Media());
  }

  // These hold ids, not names: alice and bob are users, phone is alice's device and bobs is bob's.
  std::string alice, bob, phone, bobs;
};

// The read gives back more than was filed: the device's name and platform come with the record,
// ThumbnailURL repeats ThumbnailPath, and CreatedAt is filled in.
TEST_F(MediaTest, CreateThenRead) {
  Media m = Sample(phone, "e1");
  auto id = db_->CreateMedia(m);
  ASSERT_FALSE(id.error) << id.error.message();
  EXPECT_EQ(id.value, m.ID);

  Media got = mustGet(m.ID, alice);
  EXPECT_EQ(got.DeviceName, "alice-phone");
  EXPECT_EQ(got.DevicePlatform, "ios");
  EXPECT_TRUE(got.HasThumbnail);
  EXPECT_FALSE(got.HasOriginal);
  EXPECT_FALSE(got.IsLiked);
  EXPECT_FALSE(got.IsTrashed);
  EXPECT_EQ(got.OriginalPath, "");
  EXPECT_EQ(got.ThumbnailURL, m.ThumbnailPath);
  EXPECT_EQ(got.Latitude, 31.25);
  EXPECT_EQ(got.CapturedAt, m.CapturedAt);  // same instant, same +08:00
  // The column keeps the local clock time with its own offset. Turned into UTC, the same instant
  // would read 2024-04-30 16:30:00, on another day, and the offset would be lost.
  EXPECT_EQ(Scalar("SELECT captured_at FROM media"), "2024-05-01 00:30:00+08:00");
  // Unlike CapturedAt, which keeps the offset it was filed with, CreatedAt is read as UTC.
  EXPECT_EQ(got.CreatedAt.Offset(), 0);
  EXPECT_FALSE(got.CreatedAt.IsZero());

  // An empty id is made here.
  Media anon = Sample(phone, "e2");
  anon.ID = "";
  // The new id has to be taken from the result, since anon itself keeps its empty ID.
  auto made = db_->CreateMedia(anon);
  ASSERT_FALSE(made.error);
  EXPECT_EQ(made.value.size(), 36u);

  // Another user's record, and an unknown id, read as absent.
  for (auto r : {db_->GetMedia(m.ID, bob), db_->GetMedia("nope", alice)}) {
    // Absence is an empty value and not an error, so a caller cannot tell another user's record
    // from one that does not exist.
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.value);
  }
}

// The two coordinates are separate nullable columns: one may be set while the other is NULL, and
// the read must not turn that NULL into 0, which is a real longitude.
TEST_F(MediaTest, LatitudeWithoutLongitude) {
  Media m = Sample(phone, "e1");
  m.Longitude.reset();
  ASSERT_FALSE(db_->CreateMedia(m).error);
  EXPECT_EQ(Rows("SELECT latitude, longitude FROM media"), (Table{{"31.25", "NULL"}}));
  Media got = mustGet(m.ID, alice);
  EXPECT_EQ(got.Latitude, 31.25);
  EXPECT_FALSE(got.Longitude);
}

// Filing the same device and external id again updates the stored record:
// each case changes the second filing and says what the record then holds.
TEST_F(MediaTest, RefilingUpdatesInPlace) {
  // change edits a copy of the first filing before it is filed again; expect receives the record
  // as stored afterwards, and the first filing to compare with.
  struct Case {
    const char* name;
    std::function<void(Media&)> change;
    std::function<void(const Media& got, const Media& first)> expect;
  };
  const Case cases[] = {
      {"same record again", [](Media&) {},
       [](const Media& got, const Media& first) {
         EXPECT_EQ(got.Width, first.Width);
         EXPECT_EQ(got.City, first.City);
       }},
      {"thumbnail and dimensions replaced",
       [](Media& m) {
         m.ThumbnailPath = "/files/thumbnails/new.jpg";
         m.Width = 100;
         m.Height = 200;
         m.Duration = 3.5;
       },
       [](const Media& got, const Media&) {
         EXPECT_EQ(got.ThumbnailPath, "/files/thumbnails/new.jpg");
         EXPECT_EQ(got.ThumbnailURL, "/files/thumbnails/new.jpg");
         EXPECT_EQ(got.Width, 100);
         EXPECT_EQ(got.Height, 200);
         EXPECT_EQ(got.Duration, 3.5);
       }},
      {"absent position keeps the stored one",
       [](Media& m) {
         m.Latitude.reset();
         m.Longitude.reset();
       },
       [](const Media& got, const Media&) {
         EXPECT_EQ(got.Latitude, 31.25);
         EXPECT_EQ(got.Longitude, 121.5);
       }},
      {"present position replaces",
       [](Media& m) {
         m.Latitude = -33.5;
         m.Longitude.reset();
       },
       [](const Media& got, const Media&) {
         // Each coordinate is merged on its own, so the stored pair can mix two filings: the new
         // latitude -33.5 stands beside the old longitude 121.5.
         EXPECT_EQ(got.Latitude, -33.5);
         EXPECT_EQ(got.Longitude, 121.5);
       }},
      {"empty place names keep the stored ones",
       [](Media& m) { m.Province = m.City = m.Country = m.Address = ""; },
       [](const Media& got, const Media&) {
         // An empty name counts as not given, so a second filing can replace a place name but
         // cannot clear it.
         EXPECT_EQ(got.Province, "Shanghai");
         EXPECT_EQ(got.City, "Shanghai");
         EXPECT_EQ(got.Country, "China");
         EXPECT_EQ(got.Address, "The Bund");
       }},
      {"place names replace",
       [](Media& m) {
         m.City = "Hangzhou";
         m.Address = "West Lake";
       },
       [](const Media& got, const Media&) {
         EXPECT_EQ(got.City, "Hangzhou");
         EXPECT_EQ(got.Address, "West Lake");
         EXPECT_EQ(got.Province, "Shanghai");
       }},
      {"exif {} keeps", [](Media& m) { m.ExifData = "{}"; },
       [](const Media& got, const Media&) { EXPECT_EQ(got.ExifData, R"({"Make":"Apple"})"); }},
      {"exif empty keeps", [](Media& m) { m.ExifData = ""; },
       [](const Media& got, const Media&) { EXPECT_EQ(got.ExifData, R"({"Make":"Apple"})"); }},
      {"exif replaces", [](Media& m) { m.ExifData = R"({"Make":"Sony"})"; },
       [](const Media& got, const Media&) { EXPECT_EQ(got.ExifData, R"({"Make":"Sony"})"); }},
      {"everything else stays",
       [](Media& m) {
         // Device and external id decide which record is meant, so a different ID in the second
         // filing is dropped. The loop below also checks that CreateMedia returns the first one.
         m.ID = "another-id";
         m.MediaType = "video";
         m.Filename = "other.mov";
         m.MimeType = "video/quicktime";
         m.FileSize = 999;
         m.CapturedAt = util::ParseRFC3339("2020-01-02T03:04:05Z").value;
         m.Year = 2020;
         m.Month = 1;
         m.Day = 2;
       },
       [](const Media& got, const Media& first) {
         EXPECT_EQ(got.ID, first.ID);
         EXPECT_EQ(got.MediaType, "photo");
         EXPECT_EQ(got.Filename, first.Filename);
         EXPECT_EQ(got.MimeType, first.MimeType);
         EXPECT_EQ(got.FileSize, 5555);  // the original's size, set before
         EXPECT_EQ(got.CapturedAt, first.CapturedAt);
         EXPECT_EQ(got.Year, 2024);
         EXPECT_EQ(got.Month, 5);
         EXPECT_EQ(got.Day, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty table, which makes the first filing an insert and lets the
    // count of 1 below prove that the second one added no row.
    ASSERT_EQ(Exec("DELETE FROM media"), "");
    const Media first = Sample(phone, "e1");
    ASSERT_FALSE(db_->CreateMedia(first).error);
    // Marks and the original that a re-filing must not disturb.
    ASSERT_FALSE(db_->UpdateLike(first.ID, alice, true));
    ASSERT_FALSE(db_->UpdateTrash(first.ID, alice, true));
    ASSERT_FALSE(db_->SetMediaOriginal(first.ID, "/files/originals/x/IMG.HEIC", 5555));
    // Cleared by hand so that the HasThumbnail check below shows the second filing setting the
    // flag, and not merely a value left from the first.
    ASSERT_EQ(Exec("UPDATE media SET has_thumbnail = 0"), "");
    // Taken as raw column text after the first filing; the second must leave the creation time as
    // it was.
    const std::string created = Scalar("SELECT created_at FROM media");

    Media second = first;
    c.change(second);
    auto id = db_->CreateMedia(second);
    ASSERT_FALSE(id.error) << id.error.message();
    // The caller gets the id of the stored record, which is not always the id it sent: the last
    // case sends "another-id".
    EXPECT_EQ(id.value, first.ID);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media"), "1");

    Media got = mustGet(first.ID, alice);
    c.expect(got, first);
    EXPECT_TRUE(got.HasThumbnail);
    EXPECT_TRUE(got.IsLiked);
    EXPECT_TRUE(got.IsTrashed);
    EXPECT_TRUE(got.HasOriginal);
    EXPECT_EQ(got.OriginalPath, "/files/originals/x/IMG.HEIC");
    EXPECT_EQ(Scalar("SELECT created_at FROM media"), created);
  }
}

// A flag reads as true only when its column holds exactly 1. The value 2 would pass a plain
// non-zero test, so it shows the comparison is with 1, while is_trashed at 1 shows that a proper
// flag still reads true in the same row.
TEST_F(MediaTest, FlagsAreTrueOnlyForOne) {
  Media m = Sample(phone, "e1");
  ASSERT_FALSE(db_->CreateMedia(m).error);
  ASSERT_EQ(Exec("UPDATE media SET is_liked = 2, is_trashed = 1, has_thumbnail = 2, "
                 "has_original = 2"),
            "");
  Media got = mustGet(m.ID, alice);
  EXPECT_FALSE(got.IsLiked);
  EXPECT_TRUE(got.IsTrashed);
  EXPECT_FALSE(got.HasThumbnail);
  EXPECT_FALSE(got.HasOriginal);
  // The lookup by device and external id must read the flags by the same rule as GetMedia.
  auto s = StateByExternal(phone, "e1");
  EXPECT_EQ(s.mediaID, m.ID);
  EXPECT_FALSE(s.hasThumbnail);
  EXPECT_FALSE(s.hasOriginal);
  // has_original 2 counts as "no original" in a sync check as well.
  auto sync = db_->SyncCheck(phone, {"e1"});
  EXPECT_EQ(sync.value.NeedOriginal, (std::map<std::string, std::string>{{"e1", m.ID}}));
}

TEST_F(MediaTest, SetMediaOriginalMarksTheRecord) {
  // Before anything is filed, the lookup answers with an empty mediaID.
  EXPECT_EQ(StateByExternal(phone, "e1").mediaID, "");
  Media m = Sample(phone, "e1");
  ASSERT_FALSE(db_->CreateMedia(m).error);
  ASSERT_FALSE(db_->SetMediaOriginal(m.ID, "/files/originals/a", 1));
  auto s = StateByExternal(phone, "e1");
  EXPECT_EQ(s.mediaID, m.ID);
  EXPECT_TRUE(s.hasThumbnail);
  EXPECT_TRUE(s.hasOriginal);
  // External ids belong to a device: the same "e1" asked of bob's device finds nothing, although
  // alice's phone has it.
  EXPECT_EQ(StateByExternal(bobs, "e1").mediaID, "");
}

// Registration's one read: the device must be the asking user's, and only
// that device's record of the asset is found.
TEST_F(MediaTest, AssetTargetChecksTheOwnerAndFindsTheDevicesRecord) {
  Media m = Sample(phone, "e1");
  ASSERT_FALSE(db_->CreateMedia(m).error);
  ASSERT_FALSE(db_->CreateMedia(Sample(bobs, "e2")).error);
  // A device that is not the user's gives the same answer as one that does not exist: owned is
  // false and both texts are empty. An owned device without the asset differs only in owned being
  // true.
  struct Case {
    std::string device, user, external;
    bool owned;
    std::string media_id, thumbnail;
  } cases[] = {
      {phone, alice, "e1", true, m.ID, m.ThumbnailPath},
      {phone, alice, "e2", true, "", ""},    // bob's device has e2, alice's phone not
      {phone, bob, "e1", false, "", ""},     // not bob's device
      {bobs, alice, "e2", false, "", ""},    // nor is bob's alice's
      {"no-such", alice, "e1", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + " " + c.user + " " + c.external);
    auto t = db_->GetAssetTarget(c.device, c.user, c.external);
    ASSERT_FALSE(t.error);
    EXPECT_EQ(t.value.deviceOwned, c.owned);
    EXPECT_EQ(t.value.mediaID, c.media_id);
    EXPECT_EQ(t.value.thumbnailPath, c.thumbnail);
  }
}

TEST_F(MediaTest, MarksAreScopedToTheUser) {
  Media m = Sample(phone, "e1");
  ASSERT_FALSE(db_->CreateMedia(m).error);
  // UpdateLike and UpdateTrash return an error, so false here means none was raised. A mark on
  // another user's record or an unknown id changes nothing and says nothing; the row read below is
  // what proves it.
  EXPECT_FALSE(db_->UpdateLike(m.ID, bob, true));
  EXPECT_FALSE(db_->UpdateTrash(m.ID, bob, true));
  EXPECT_FALSE(db_->UpdateLike("no-such", alice, true));
  EXPECT_EQ(Rows("SELECT is_liked, is_trashed FROM media"), (Table{{"0", "0"}}));
  EXPECT_FALSE(db_->UpdateLike(m.ID, alice, true));
  EXPECT_FALSE(db_->UpdateTrash(m.ID, alice, true));
  EXPECT_EQ(Rows("SELECT is_liked, is_trashed FROM media"), (Table{{"1", "1"}}));
  EXPECT_FALSE(db_->UpdateTrash(m.ID, alice, false));
  // Taking the record out of the trash leaves the like alone, as the two marks are independent.
  EXPECT_EQ(Rows("SELECT is_liked, is_trashed FROM media"), (Table{{"1", "0"}}));
}

TEST_F(MediaTest, DeleteMedia) {
  Media m = Sample(phone, "e1");
  ASSERT_FALSE(db_->CreateMedia(m).error);
  // An open upload session hangs on the record, and has to disappear together with it.
  ASSERT_FALSE(db_->CreateUploadSession(m.ID, "f", 1, 1).error);

  auto other = db_->DeleteMedia(m.ID, bob);
  // A delete by the wrong user is not an error; the empty value is the only sign that nothing was
  // removed.
  EXPECT_FALSE(other.error);
  EXPECT_FALSE(other.value);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media"), "1");

  auto gone = db_->DeleteMedia(m.ID, alice);
  ASSERT_FALSE(gone.error);
  ASSERT_TRUE(gone.value);
  // The answer carries the record as it was before deletion. Its paths must come from here,
  // because the row can no longer be read.
  EXPECT_EQ(gone.value->ThumbnailPath, m.ThumbnailPath);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM upload_sessions"), "0");
  EXPECT_FALSE(db_->DeleteMedia(m.ID, alice).value);
}

TEST_F(MediaTest, EmptyTrash) {
  auto nothing = db_->EmptyTrash(alice);
  EXPECT_FALSE(nothing.error);
  EXPECT_TRUE(nothing.value.empty());

  for (const char* e : {"t1", "t2", "keep"}) ASSERT_FALSE(db_->CreateMedia(Sample(phone, e)).error);
  // Bob's record has the same external id as one of alice's and is trashed too, so emptying by
  // external id or by the trash mark alone would wrongly take it.
  ASSERT_FALSE(db_->CreateMedia(Sample(bobs, "t1")).error);
  ASSERT_FALSE(db_->UpdateTrash(Sample(phone, "t1").ID, alice, true));
  ASSERT_FALSE(db_->UpdateTrash(Sample(phone, "t2").ID, alice, true));
  ASSERT_FALSE(db_->UpdateTrash(Sample(bobs, "t1").ID, bob, true));

  auto emptied = db_->EmptyTrash(alice);
  ASSERT_FALSE(emptied.error);
  std::vector<std::string> ids;
  for (const Media& m : emptied.value) {
    ids.push_back(m.ExternalID);
    EXPECT_TRUE(m.IsTrashed);
    EXPECT_EQ(m.ThumbnailURL, m.ThumbnailPath);
  }
  // The order of the emptied records is not part of what is checked, so they are sorted before
  // comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2"}));
  // The ORDER BY is a comparison, and false sorts before true: bob's row comes first and the
  // phone's last, whatever the device ids are.
  EXPECT_EQ(Rows("SELECT external_id, device_id FROM media ORDER BY device_id = '" + phone + "'"),
            (Table{{"t1", bobs}, {"keep", phone}}));
}

TEST_F(MediaTest, SyncCheck) {
  auto empty = db_->SyncCheck(phone, {});
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.value.NeedMedia.empty());
  EXPECT_TRUE(empty.value.NeedOriginal.empty());

  const Media b = Sample(phone, "b");
  const Media c = Sample(phone, "c");
  ASSERT_FALSE(db_->CreateMedia(b).error);
  ASSERT_FALSE(db_->CreateMedia(c).error);
  ASSERT_FALSE(db_->SetMediaOriginal(c.ID, "/files/originals/c", 10));
  ASSERT_FALSE(db_->CreateMedia(Sample(bobs, "a")).error);  // another device's "a"

  // Against the phone, "a" is unknown and is listed once for each time it was asked, "b" is filed
  // but lacks its original, and "c" has both and so appears in neither answer.
  auto r = db_->SyncCheck(phone, {"a", "b", "a", "c"});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.value.NeedMedia, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(r.value.NeedOriginal, (std::map<std::string, std::string>{{"b", b.ID}}));

  // A whole batch is one statement, up to the library's bound-argument
  // limit (one goes to the device id); past it the database's error comes
  // back.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  // Passing -1 reads the limit without changing it. The connection is opened just for this
  // question.
  const int limit = sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  sqlite3_close(raw);
  // The ids take limit - 1 places and the device id the last one, so this is the largest batch
  // that fits.
  std::vector<std::string> many(static_cast<size_t>(limit - 1), "x");
  many[100] = "b";
  auto big = db_->SyncCheck(phone, many);
  ASSERT_FALSE(big.error) << big.error.message();
  // The repeated "x" is reported for every place it holds; only the "b" at place 100 is known,
  // hence one fewer than the batch.
  EXPECT_EQ(big.value.NeedMedia.size(), many.size() - 1);
  EXPECT_EQ(big.value.NeedOriginal.size(), 1u);
  many.push_back("y");
  EXPECT_EQ(db_->SyncCheck(phone, many).error.message(), "too many SQL variables");

  // A catalogue from before the check's own index gets it at the next start,
  // and answers as before.
  const std::string indexed = OnPostgres()
                                  ? "SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'idx_media_sync'"
                                  : "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_media_sync'";
  ASSERT_EQ(Exec("DROP INDEX idx_media_sync"), "");
  ASSERT_EQ(Scalar(indexed), "0");
  // Init must be fit to run on a catalogue that already has records: it adds the index and, as the
  // repeated check shows, leaves the answers unchanged.
  ASSERT_FALSE(db_->Init());
  EXPECT_EQ(Scalar(indexed), "1");
  auto again = db_->SyncCheck(phone, {"a", "b", "a", "c"});
  ASSERT_FALSE(again.error) << again.error.message();
  EXPECT_EQ(again.value.NeedMedia, r.value.NeedMedia);
  EXPECT_EQ(again.value.NeedOriginal, r.value.NeedOriginal);
}

// Texts a client sent that are not UTF-8, or hold a NUL byte: SQLite keeps
// their bytes, PostgreSQL cannot, and both answer alike (invalid sequences
// show as U+FFFD either way; an id with a NUL byte names nothing).
TEST_F(MediaTest, TextsThatAreNotUTF8AnswerAlikeOnBothEngines) {
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xff1"
  // would be read as one escape too large for a char.
  Media m = Sample(phone, "e\xff" "1");
  m.Filename = "IMG_\xff.jpg";
  m.City = "K\xf6ln";
  m.ExifData = "{\"make\":\"\xe6\x97\"}";  // cut short
  auto id = db_->CreateMedia(m);
  ASSERT_FALSE(id.error) << id.error.message();

  // With its default error handler, dump throws on invalid UTF-8. The replace handler writes
  // U+FFFD instead, so stored raw bytes and already replaced text come out the same.
  const std::string shown = nlohmann::ordered_json(mustGet(id.value, alice))
                                .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The bytes ef bf bd are U+FFFD. The two bytes e6 97, the start of a three-byte character, must
  // show as one replacement and not two.
  for (const char* part : {"\"external_id\":\"e\xef\xbf\xbd" "1\"", "\"filename\":\"IMG_\xef\xbf\xbd.jpg\"",
                           "\"city\":\"K\xef\xbf\xbdln\"", "\"exif_data\":\"{\\\"make\\\":\\\"\xef\xbf\xbd\\\"}\""}) {
    EXPECT_NE(shown.find(part), std::string::npos) << part << " in " << shown;
  }
  // Filters and the sync check with the same bytes find the record.
  MediaFilter f;
  f.UserID = alice;
  // The filter gets the bytes as the client sent them, not the replaced text it was shown.
  f.City = m.City;
  auto page = db_->ListMedia(f);
  ASSERT_FALSE(page.error) << page.error.message();
  ASSERT_EQ(page.value.items.size(), 1u);
  EXPECT_EQ(page.value.items[0].ID, id.value);
  // The length 4 is needed: built from the bare literal, the string would end at the NUL and hold
  // just "n".
  auto sync = db_->SyncCheck(phone, {m.ExternalID, std::string("n\0ul", 4)});
  ASSERT_FALSE(sync.error) << sync.error.message();
  EXPECT_EQ(sync.value.NeedMedia, std::vector<std::string>{std::string("n\0ul", 4)});
  // The key is the external id exactly as asked, invalid byte included, so a client can match the
  // answer to its own list.
  EXPECT_EQ(sync.value.NeedOriginal, (std::map<std::string, std::string>{{m.ExternalID, id.value}}));

  // A record whose external id holds a NUL byte is found by it.
  Media nul_external = Sample(phone, std::string("x\0y", 3));
  ASSERT_FALSE(db_->CreateMedia(nul_external).error);
  auto found = db_->SyncCheck(phone, {nul_external.ExternalID});
  ASSERT_FALSE(found.error) << found.error.message();
  EXPECT_TRUE(found.value.NeedMedia.empty());
  EXPECT_EQ(found.value.NeedOriginal.count(nul_external.ExternalID), 1u);

  // An id with a NUL byte is looked up and found absent, without an error.
  const std::string nul("abc\0def", 7);
  auto media = db_->GetMedia(nul, alice);
  EXPECT_FALSE(media.error) << media.error.message();
  EXPECT_FALSE(media.value);
  auto device = db_->GetDevice(nul, alice);
  EXPECT_FALSE(device.error) << device.error.message();
  EXPECT_FALSE(device.value);
  // A mark follows the same rule as the lookups: the id matches no record and no error comes back.
  EXPECT_FALSE(db_->UpdateLike(nul, alice, true));
  auto session = db_->GetUploadSession(nul);
  EXPECT_FALSE(session.error) << session.error.message();
  EXPECT_FALSE(session.value);
}

// This needs no database, so it does not use the fixture. Comparing the dumped text, not parsed
// values, also fixes the order of the keys, which ordered_json keeps as inserted.
TEST(MediaJSONTest, EveryKeyInOrder) {
  Media m;
  m.ID = "id1";
  m.DeviceID = "dev";
  m.ThumbnailPath = m.ThumbnailURL = "/files/thumbnails/t.jpg";
  m.Duration = 1.5;
  // Longitude is left unset so that the text shows a missing coordinate written as null, with its
  // key still present.
  m.Latitude = 31.25;
  m.ExifData = "{}";
  // The milliseconds and the +08:00 offset must both survive into the text, while created_at,
  // without a fraction and in UTC, ends in Z.
  m.CapturedAt = util::ParseRFC3339("2024-05-01T00:30:00.123+08:00").value;
  m.Year = 2024;
  m.Month = 5;
  m.Day = 1;
  m.HasThumbnail = true;
  m.CreatedAt = util::ParseDB("2025-03-20 06:05:09");
  nlohmann::ordered_json j = m;
  EXPECT_EQ(j.dump(),
            R"({"id":"id1","device_id":"dev","device_name":"","device_platform":"",)"
            R"("external_id":"","media_type":"","filename":"","mime_type":"",)"
            R"("thumbnail_path":"/files/thumbnails/t.jpg","original_path":"",)"
            R"("thumbnail_url":"/files/thumbnails/t.jpg","original_url":"",)"
            R"("file_size":0,"width":0,"height":0,"duration":1.5,"latitude":31.25,)"
            R"("longitude":null,"province":"","city":"","country":"","address":"",)"
            R"("exif_data":"{}","captured_at":"2024-05-01T00:30:00.123+08:00",)"
            R"("year":2024,"month":5,"day":1,"is_liked":false,"is_trashed":false,)"
            R"("has_thumbnail":true,"has_original":false,"created_at":"2025-03-20T06:05:09Z"})");
}

}  // namespace
}  // namespace kestrum::db
