#pragma once
// Test fixture: a fresh store in its own temporary directory, plus raw SQL
// on a separate connection for setting up states the API cannot make and
// for looking at what was stored.
//
// With KESTRUM_TEST_STORE=postgres the store is the PostgreSQL one, in a
// fresh database of its own on the test server (see
// tests/support/pg_test_db.h; ctest runs the store's tests both ways), and
// the raw SQL goes there.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/postgres/store.h"
#include "db/sqlite/store.h"
#include "support/pg_test_db.h"

namespace kestrum::db {

// Query results as text, one vector per row.
using Table = std::vector<std::vector<std::string>>;

class StoreTest : public ::testing::Test {
 public:
  static bool OnPostgres() {
    const char* store = getenv("KESTRUM_TEST_STORE");
    return store != nullptr && std::string(store) == "postgres";
  }

  void SetUp() override {
    char tmpl[] = "/tmp/kestrum-db-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/kestrum.db";
    Location where{"", path_, 8};
    if (OnPostgres() && !sqlite_always_) {
      try {
        pg_ = std::make_unique<pgtest::PgTestDatabase>();
      } catch (const std::exception& e) {
        FAIL() << e.what();
      }
      where.url = pg_->url();
    }
    Result<std::unique_ptr<DB>> made = DB::Open(where);
    ASSERT_FALSE(made.error) << made.error.message();
    db_ = std::move(made.value);
    Error err = db_->Init();
    ASSERT_FALSE(err) << err.message();
  }

  void TearDown() override {
    db_.reset();
    pg_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Runs statements on a connection of its own (foreign keys on); returns
  // the database's error text, "" on success.
  std::string Exec(const std::string& sql) {
    if (pg_) return pg_->Exec(sql);
    sqlite3* raw = openRaw();
    char* msg = nullptr;
    std::string err;
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) err = msg ? msg : "?";
    sqlite3_free(msg);
    sqlite3_close(raw);
    return err;
  }

  // Rows of a query, each column as text ("NULL" for NULL).
  Table Rows(const std::string& sql) {
    if (pg_) return pg_->Rows(sql);
    sqlite3* raw = openRaw();
    Table rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return rows;
  }

  // Where this test's store is: a second store opened there is another
  // process on the same catalogue (another node on PostgreSQL).
  Location Where() const { return Location{pg_ ? pg_->url() : "", path_, 8}; }

  std::string Scalar(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }

  std::string AddUser(const std::string& name) {
    EXPECT_FALSE(db_->UpsertUser(name, "hash-" + name));
    auto u = db_->GetUserByUsername(name);
    EXPECT_TRUE(u.value.has_value());
    return u.value ? u.value->ID : "";
  }

  std::string AddDevice(const std::string& user_id, const std::string& name = "phone") {
    auto d = db_->CreateDevice(user_id, name, "ios");
    EXPECT_FALSE(d.error) << d.error.message();
    return d.value.ID;
  }

  // The state of the device's asset, read from its row (the server asks
  // GetAssetTarget instead); an empty mediaID when there is none.
  state StateByExternal(const std::string& device_id, const std::string& external_id) {
    auto rows = Rows("SELECT id, has_thumbnail, has_original FROM media WHERE device_id = '" + device_id +
                     "' AND external_id = '" + external_id + "'");
    if (rows.empty()) return state{};
    return state{rows[0][0], rows[0][1] == "1", rows[0][2] == "1"};
  }

  // A record as the registration endpoint files it.
  static Media Sample(const std::string& device_id, const std::string& external_id) {
    Media m;
    m.ID = "m-" + device_id + "-" + external_id;
    m.DeviceID = device_id;
    m.ExternalID = external_id;
    m.MediaType = "photo";
    m.Filename = "IMG_0001.HEIC";
    m.MimeType = "image/heic";
    m.ThumbnailPath = "/files/thumbnails/" + device_id + "/2024/05/01/" + m.ID + ".jpg";
    m.FileSize = 1234;
    m.Width = 4032;
    m.Height = 3024;
    m.Duration = 0;
    m.Latitude = 31.25;
    m.Longitude = 121.5;
    m.Province = "Shanghai";
    m.City = "Shanghai";
    m.Country = "China";
    m.Address = "The Bund";
    m.ExifData = R"({"Make":"Apple"})";
    m.CapturedAt = util::ParseRFC3339("2024-05-01T00:30:00+08:00").value;
    m.Year = 2024;
    m.Month = 5;
    m.Day = 1;
    return m;
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
  std::unique_ptr<pgtest::PgTestDatabase> pg_;  // on PostgreSQL only
  // Set by fixtures whose store is SQLite in either run (a migration's
  // source).
  bool sqlite_always_ = false;

 private:
  sqlite3* openRaw() {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_exec(raw, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    return raw;
  }
};

// Records between two listing marks of a store made by DB::Open; tests set
// small strides so that small libraries read through marks.
inline void SetListingStride(const DB& db, int64_t stride) {
  if (const auto* s = dynamic_cast<const SQLiteDB*>(&db)) s->SetListingStride(stride);
  if (const auto* p = dynamic_cast<const PostgresDB*>(&db)) p->SetListingStride(stride);
}

}  // namespace kestrum::db
