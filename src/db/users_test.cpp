// Users and devices.

#include <regex>

#include "db/store_fixture.h"

namespace kestrum::db {
namespace {

using UsersTest = StoreTest;

// The same name is upserted twice: the first call inserts, the second must update that row in
// place, since devices refer to the user by id.
TEST_F(UsersTest, UpsertUserKeepsIdAndReplacesHash) {
  ASSERT_FALSE(db_->UpsertUser("alice", "h1"));
  auto first = db_->GetUserByUsername("alice");
  ASSERT_FALSE(first.error);
  ASSERT_TRUE(first.value);
  // 36 characters is a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.value->ID.size(), 36u);
  EXPECT_EQ(first.value->PasswordHash, "h1");
  EXPECT_FALSE(first.value->CreatedAt.IsZero());
  EXPECT_EQ(first.value->CreatedAt.Offset(), 0);

  ASSERT_FALSE(db_->UpsertUser("alice", "h2"));
  // Looking up by the id from the first read shows that it survived the second upsert; a delete
  // and re-insert under a new id would find nothing here.
  auto second = db_->GetUserByID(first.value->ID);
  ASSERT_TRUE(second.value);
  EXPECT_EQ(second.value->Username, "alice");
  EXPECT_EQ(second.value->PasswordHash, "h2");
  EXPECT_EQ(second.value->CreatedAt, first.value->CreatedAt);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users"), "1");
}

TEST_F(UsersTest, UnknownUserIsNoneWithoutError) {
  ASSERT_FALSE(db_->UpsertUser("alice", "h"));
  // "Alice" is in the list because usernames match case-sensitively. Absence is an empty value
  // with no error, so callers have to check both.
  for (auto r : {db_->GetUserByUsername("bob"), db_->GetUserByUsername("Alice"),
                 db_->GetUserByID("no-such-id")}) {
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_FALSE(r.value);
  }
}

TEST_F(UsersTest, UpsertDevice) {
  // The fixed 4 is the UUID version and [89ab] the variant digit, so only random (version 4) UUIDs
  // match.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string alice = AddUser("alice");
  const std::string bob = AddUser("bob");
  // Raw SQL plants ids with chosen case and non-ASCII bytes. Exec returns the database's error
  // text, so "" means that all four rows went in.
  ASSERT_EQ(Exec("INSERT INTO devices (id, user_id, name, platform) VALUES "
                 "('alice-phone', '" + alice + "', 'old', 'ios'), "
                 "('bob-phone', '" + bob + "', 'bobs', 'android'), "
                 "('Bob-Tablet', '" + bob + "', 'tab', 'ipados'), "
                 "('bob-\xc3\xa9', '" + bob + "', 'e', 'ios')"),
            "");
  // In byte order capitals sort first: [0] is Bob-Tablet, [1] alice-phone, [2] bob-phone and [3]
  // the accented id. The check after the loop picks bob's rows by these positions.
  const auto before = Rows("SELECT * FROM devices ORDER BY id");

  struct Case {
    const char* name;
    std::string user;
    std::string id;
    // Compared as the whole message. The fixture can run this test on either store, so both have
    // to report these exact texts.
    const char* error;  // "" = success
    int rows_added;
  };
  // The cases share one database and run in order, so rows pile up. Case folding guards only
  // against other users' ids: alice may hold both alice-phone and Alice-Phone, but not BOB-PHONE.
  const Case cases[] = {
      {"own id renames", alice, "alice-phone", "", 0},
      {"new id inserts", alice, "tablet-1", "", 1},
      {"empty id makes one", alice, "", "", 1},
      {"another user's id", alice, "bob-phone", "UNIQUE constraint failed: devices.id", 0},
      // On a case-insensitive volume these would share bob's directories.
      {"another user's id in other ASCII case", alice, "BOB-PHONE", "UNIQUE constraint failed: devices.id", 0},
      {"another user's id in other ASCII case (2)", alice, "bob-tablet", "UNIQUE constraint failed: devices.id", 0},
      // Only ASCII letters fold: "\xc3\x89" (É) is not "\xc3\xa9" (é) here.
      {"non-ASCII letters differ", alice, "bob-\xc3\x89", "", 1},
      {"own id in other case is another device", alice, "Alice-Phone", "", 1},
      {"unknown user", "no-such-user", "x-1", "FOREIGN KEY constraint failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each case, so that rows_added is independent of what earlier cases
    // inserted.
    const std::string count = Scalar("SELECT COUNT(*) FROM devices");
    auto r = db_->UpsertDevice(c.user, c.id, "renamed", "ipados");
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(std::stoi(Scalar("SELECT COUNT(*) FROM devices")), std::stoi(count) + c.rows_added);
    if (*c.error) continue;
    EXPECT_TRUE(r.value.CreatedAt.IsZero());
    EXPECT_EQ(r.value.UserID, c.user);
    EXPECT_EQ(r.value.Name, "renamed");
    EXPECT_EQ(r.value.Platform, "ipados");
    if (c.id.empty()) {
      EXPECT_TRUE(std::regex_match(r.value.ID, uuid)) << r.value.ID;
    } else {
      EXPECT_EQ(r.value.ID, c.id);
    }
    // Uses the returned id, not c.id, which is empty when the store makes the id itself.
    auto stored = Rows("SELECT user_id, name, platform FROM devices WHERE id = '" + r.value.ID + "'");
    EXPECT_EQ(stored, (decltype(stored){{c.user, "renamed", "ipados"}}));
  }
  // Bob's device was not touched by alice's attempt.
  EXPECT_EQ(Rows("SELECT * FROM devices WHERE user_id = '" + bob + "' ORDER BY id"),
            (decltype(before){before[0], before[2], before[3]}));

  // How created_at was written: the column default for a made id, the
  // service's own form with the local offset for a client's id.
  auto created = [&](const std::string& where) {
    return Scalar("SELECT created_at FROM devices WHERE " + where);
  };
  EXPECT_TRUE(std::regex_match(created("id NOT IN ('alice-phone', 'bob-phone', 'tablet-1')"),
                               std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)")));
  const std::string own = created("id = 'tablet-1'");
  // The fraction is optional, with one to nine digits, but the numeric offset is required; the
  // column default has neither.
  EXPECT_TRUE(std::regex_match(own, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})?[+-]\d\d:\d\d$)")))
      << own;
  auto read = db_->GetDevice("tablet-1", alice);
  ASSERT_TRUE(read.value);
  EXPECT_EQ(read.value->CreatedAt.Offset(), util::Time::Now().Offset());
  // Unix() compares instants whatever the offset; a minute leaves room for a slow run.
  EXPECT_LT(std::abs(read.value->CreatedAt.Unix() - util::Time::Now().Unix()), 60);
}

TEST_F(UsersTest, ListGetDelete) {
  const std::string alice = AddUser("alice");
  const std::string bob = AddUser("bob");
  auto none = db_->ListDevices(alice);
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.value.empty());

  // Inserted oldest first, so the newest-first list expected below is not insertion order. One
  // time has a fraction and an offset, the other neither.
  ASSERT_EQ(Exec("INSERT INTO devices (id, user_id, name, platform, created_at) VALUES "
                 "('old', '" + alice + "', 'a', 'ios', '2024-01-01 00:00:00'), "
                 "('new', '" + alice + "', 'b', 'ios', '2025-03-20 14:05:09.5+08:00'), "
                 "('bobs', '" + bob + "', 'c', 'ios', '2025-01-01 00:00:00')"),
            "");
  auto list = db_->ListDevices(alice);
  ASSERT_FALSE(list.error);
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(list.value[0].ID, "new");
  EXPECT_EQ(list.value[1].ID, "old");
  EXPECT_EQ(util::FormatRFC3339(list.value[0].CreatedAt), "2025-03-20T14:05:09.5+08:00");
  // Stored text without an offset is read as UTC, hence the Z.
  EXPECT_EQ(util::FormatRFC3339(list.value[1].CreatedAt), "2024-01-01T00:00:00Z");

  // Another user's device reads, and deletes, as absent.
  auto other = db_->GetDevice("bobs", alice);
  EXPECT_FALSE(other.error);
  EXPECT_FALSE(other.value);
  // Deleting nothing is not an error, so the row count below is what proves that bob's device is
  // still there.
  EXPECT_FALSE(db_->DeleteDevice("bobs", alice));
  EXPECT_FALSE(db_->DeleteDevice("no-such", alice));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM devices"), "3");

  // Deleting a device takes its media and their sessions with it.
  ASSERT_FALSE(db_->CreateMedia(Sample("old", "e1")).error);
  // Both devices use external id e1, which has to be unique only within a device. Bob's record is
  // the one left after the delete.
  ASSERT_FALSE(db_->CreateMedia(Sample("bobs", "e1")).error);
  ASSERT_FALSE(db_->CreateUploadSession(Sample("old", "e1").ID, "f", 1, 1).error);
  EXPECT_FALSE(db_->DeleteDevice("old", alice));
  EXPECT_FALSE(db_->GetDevice("old", alice).value);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM upload_sessions"), "0");
}

TEST(DeviceJSONTest, KeysInOrder) {
  Device d{"dev", "usr", "iPhone", "ios", util::ParseDB("2025-03-20 06:05:09")};
  // Comparing the dumped text checks key order too; nlohmann's plain json would sort the keys by
  // name.
  nlohmann::ordered_json j = d;
  EXPECT_EQ(j.dump(),
            R"({"id":"dev","user_id":"usr","name":"iPhone","platform":"ios","created_at":"2025-03-20T06:05:09Z"})");
  // A zero time is written as year 1, not as null or left out. The records UpsertDevice returns
  // carry such a time.
  d.CreatedAt = util::Time();
  EXPECT_EQ(nlohmann::ordered_json(d)["created_at"], "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kestrum::db
