// Schema, connection settings, pool and error texts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "db/sqlite/sqlite.h"
#include "db/store_fixture.h"

namespace kestrum::db {
namespace {



// name, type, notnull, dflt_value, pk — as PRAGMA table_info reports them.
Table columns(StoreTest& t, const std::string& table) {
  Table out;
  for (auto& r : t.Rows("PRAGMA table_info(" + table + ")")) out.push_back({r[1], r[2], r[3], r[4], r[5]});
  return out;
}

// Every index of the database with its key columns ("-" marks DESC), and
// the SQL of every schema object, in creation order.
Table schema(StoreTest& t) {
  return t.Rows("SELECT type, name, tbl_name, IFNULL(sql, '') FROM sqlite_master ORDER BY rowid");
}

using SchemaTest = StoreTest;

TEST_F(SchemaTest, NewDatabaseHasTheWholeLayout) {
  const Table media = {
      {"id", "TEXT", "0", "NULL", "1"},
      {"device_id", "TEXT", "1", "NULL", "0"},
      {"external_id", "TEXT", "1", "NULL", "0"},
      {"media_type", "TEXT", "1", "NULL", "0"},
      {"filename", "TEXT", "1", "NULL", "0"},
      {"mime_type", "TEXT", "1", "''", "0"},
      {"thumbnail_path", "TEXT", "1", "''", "0"},
      {"original_path", "TEXT", "1", "''", "0"},
      {"file_size", "INTEGER", "1", "0", "0"},
      {"width", "INTEGER", "1", "0", "0"},
      {"height", "INTEGER", "1", "0", "0"},
      {"duration", "REAL", "1", "0", "0"},
      {"captured_at", "DATETIME", "1", "NULL", "0"},
      {"year", "INTEGER", "1", "NULL", "0"},
      {"month", "INTEGER", "1", "NULL", "0"},
      {"day", "INTEGER", "1", "NULL", "0"},
      {"is_liked", "INTEGER", "1", "0", "0"},
      {"is_trashed", "INTEGER", "1", "0", "0"},
      {"has_thumbnail", "INTEGER", "1", "0", "0"},
      {"has_original", "INTEGER", "1", "0", "0"},
      {"created_at", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"},
      {"latitude", "REAL", "0", "NULL", "0"},
      {"longitude", "REAL", "0", "NULL", "0"},
      {"city", "TEXT", "0", "''", "0"},
      {"country", "TEXT", "0", "''", "0"},
      {"address", "TEXT", "0", "''", "0"},
      {"province", "TEXT", "0", "''", "0"},
      {"exif_data", "TEXT", "0", "'{}'", "0"},
  };
  EXPECT_EQ(columns(*this, "media"), media);
  EXPECT_EQ(columns(*this, "users"), (Table{{"id", "TEXT", "0", "NULL", "1"},
                                           {"username", "TEXT", "1", "NULL", "0"},
                                           {"password_hash", "TEXT", "1", "NULL", "0"},
                                           {"created_at", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"}}));
  EXPECT_EQ(columns(*this, "devices"), (Table{{"id", "TEXT", "0", "NULL", "1"},
                                             {"user_id", "TEXT", "1", "NULL", "0"},
                                             {"name", "TEXT", "1", "NULL", "0"},
                                             {"platform", "TEXT", "1", "NULL", "0"},
                                             {"created_at", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"}}));
  EXPECT_EQ(columns(*this, "upload_sessions"),
            (Table{{"id", "TEXT", "0", "NULL", "1"},
                  {"media_id", "TEXT", "1", "NULL", "0"},
                  {"total_chunks", "INTEGER", "1", "NULL", "0"},
                  {"file_size", "INTEGER", "1", "NULL", "0"},
                  {"filename", "TEXT", "1", "NULL", "0"},
                  {"status", "TEXT", "1", "'pending'", "0"},
                  {"created_at", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"}}));

  // Foreign keys: (table, from, to, on_delete).
  auto fk = [&](const std::string& table) {
    Table out;
    for (auto& r : Rows("PRAGMA foreign_key_list(" + table + ")")) out.push_back({r[2], r[3], r[4], r[6]});
    return out;
  };
  EXPECT_EQ(fk("devices"), (Table{{"users", "user_id", "id", "CASCADE"}}));
  EXPECT_EQ(fk("media"), (Table{{"devices", "device_id", "id", "CASCADE"}}));
  EXPECT_EQ(fk("upload_sessions"), (Table{{"media", "media_id", "id", "CASCADE"}}));

  // Indexes per table (name, unique, origin) and their key columns.
  auto indexes = [&](const std::string& table) {
    Table out;
    for (auto& r : Rows("PRAGMA index_list(" + table + ")")) {
      std::string keys;
      for (auto& c : Rows("PRAGMA index_xinfo(" + r[1] + ")")) {
        if (c[5] != "1") continue;  // key columns only
        keys += (keys.empty() ? "" : ",") + c[2] + (c[3] == "1" ? " DESC" : "");
      }
      out.push_back({r[1], r[2], r[3], keys});
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(indexes("media"),
            (Table{{"idx_media_address", "0", "c", "device_id,is_trashed,city,address"},
                  {"idx_media_captured", "0", "c", "captured_at DESC"},
                  {"idx_media_city", "0", "c", "device_id,is_trashed,city,country"},
                  {"idx_media_device", "0", "c", "device_id"},
                  {"idx_media_liked", "0", "c", "device_id,is_trashed,is_liked"},
                  {"idx_media_list", "0", "c", "device_id,is_trashed,captured_at DESC"},
                  {"idx_media_list_liked", "0", "c", "device_id,is_trashed,is_liked,captured_at DESC"},
                  {"idx_media_list_year", "0", "c",
                   "device_id,is_trashed,year,captured_at DESC,month"},
                  {"idx_media_sync", "0", "c", "device_id,external_id,has_original,id"},
                  {"idx_media_trashed", "0", "c", "is_trashed"},
                  {"idx_media_type", "0", "c", "device_id,is_trashed,media_type"},
                  {"idx_media_yearmonth", "0", "c", "device_id,is_trashed,year DESC,month DESC"},
                  {"sqlite_autoindex_media_1", "1", "pk", "id"},
                  {"sqlite_autoindex_media_2", "1", "u", "device_id,external_id"}}));
  EXPECT_EQ(indexes("devices"), (Table{{"idx_devices_user", "0", "c", "user_id"},
                                      {"sqlite_autoindex_devices_1", "1", "pk", "id"}}));
  EXPECT_EQ(indexes("users"), (Table{{"sqlite_autoindex_users_1", "1", "pk", "id"},
                                    {"sqlite_autoindex_users_2", "1", "u", "username"}}));
  EXPECT_EQ(indexes("upload_sessions"),
            (Table{{"sqlite_autoindex_upload_sessions_1", "1", "pk", "id"}}));

  // Our indexes were created in the documented order, the browsing
  // reads' own after them.
  std::vector<std::string> created;
  for (auto& r : schema(*this)) {
    if (r[0] == "index" && r[1].rfind("idx_", 0) == 0) created.push_back(r[1]);
  }
  EXPECT_EQ(created, (std::vector<std::string>{"idx_media_captured", "idx_media_device",
                                               "idx_media_trashed", "idx_devices_user",
                                               "idx_media_list", "idx_media_yearmonth",
                                               "idx_media_city", "idx_media_address",
                                               "idx_media_type", "idx_media_liked",
                                               // the sync check's lookups
                                               "idx_media_sync",
                                               // added for the browsing reads
                                               "idx_media_list_year", "idx_media_list_liked",
                                               // the digests of originals, found by link
                                               "idx_media_digests_path"}));
  EXPECT_EQ(Scalar("PRAGMA journal_mode"), "wal");
}

TEST_F(SchemaTest, SecondInitChangesNothing) {
  const Table before = schema(*this);
  EXPECT_FALSE(db_->Init());
  // And on a fresh handle, as at the next start.
  db_.reset();
  auto again = DB::New(path_);
  ASSERT_FALSE(again.error);
  Error err = again.value->Init();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(schema(*this), before);
  EXPECT_EQ(columns(*this, "media").size(), 28u);
}

TEST_F(SchemaTest, UpgradeAddsTheMissingMediaColumns) {
  db_.reset();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  // A database from before the seven columns, with a record in it.
  ASSERT_EQ(Exec(R"(
    CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT UNIQUE NOT NULL,
      password_hash TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE devices (id TEXT PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, name TEXT NOT NULL,
      platform TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE media (id TEXT PRIMARY KEY,
      device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
      external_id TEXT NOT NULL, media_type TEXT NOT NULL, filename TEXT NOT NULL,
      mime_type TEXT NOT NULL DEFAULT '', thumbnail_path TEXT NOT NULL DEFAULT '',
      original_path TEXT NOT NULL DEFAULT '', file_size INTEGER NOT NULL DEFAULT 0,
      width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0,
      duration REAL NOT NULL DEFAULT 0, captured_at DATETIME NOT NULL, year INTEGER NOT NULL,
      month INTEGER NOT NULL, day INTEGER NOT NULL, is_liked INTEGER NOT NULL DEFAULT 0,
      is_trashed INTEGER NOT NULL DEFAULT 0, has_thumbnail INTEGER NOT NULL DEFAULT 0,
      has_original INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
      UNIQUE(device_id, external_id));
    INSERT INTO users (id, username, password_hash) VALUES ('u1', 'alice', 'h');
    INSERT INTO devices (id, user_id, name, platform) VALUES ('d1', 'u1', 'phone', 'ios');
    INSERT INTO media (id, device_id, external_id, media_type, filename, captured_at, year, month, day)
      VALUES ('m1', 'd1', 'e1', 'photo', 'a.jpg', '2024-05-01 08:30:00+08:00', 2024, 5, 1);
  )"), "");

  auto made = DB::New(path_);
  ASSERT_FALSE(made.error);
  db_ = std::move(made.value);
  Error err = db_->Init();
  ASSERT_FALSE(err) << err.message();
  // What the upgrade wrote went through the log, which is left empty.
  EXPECT_EQ(std::filesystem::file_size(path_ + "-wal"), 0u);

  std::vector<std::string> names;
  for (auto& c : columns(*this, "media")) names.push_back(c[0]);
  ASSERT_EQ(names.size(), 28u);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 21, names.end()),
            (std::vector<std::string>{"latitude", "longitude", "city", "country", "address",
                                      "province", "exif_data"}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                   "('idx_media_city', 'idx_media_address')"),
            "2");
  // The old record reads with the new columns' defaults.
  auto m = db_->GetMedia("m1", "u1");
  ASSERT_FALSE(m.error) << m.error.message();
  ASSERT_TRUE(m.value);
  EXPECT_FALSE(m.value->Latitude);
  EXPECT_FALSE(m.value->Longitude);
  EXPECT_EQ(m.value->City, "");
  EXPECT_EQ(m.value->ExifData, "{}");
  EXPECT_EQ(util::FormatRFC3339(m.value->CapturedAt), "2024-05-01T08:30:00+08:00");
}

TEST(StoreOpenTest, MissingDirectoryIsReportedByInit) {
  const std::string path = "/tmp/kestrum-no-such-dir-" + std::to_string(getpid()) + "/x/k.db";
  auto made = DB::New(path);
  ASSERT_FALSE(made.error) << made.error.message();
  EXPECT_FALSE(std::filesystem::exists(path));
  Error err = made.value->Init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unable to open database file");
  // Nothing was created on the way.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

// The location picks the engine; what cannot work is refused when opened,
// and a server that is not there is reported by Init.
TEST(StoreOpenTest, LocationPicksTheEngine) {
  auto other = DB::Open({"mysql://db/kestrum", "", 8});
  EXPECT_EQ(other.error.message(), "database_url: unsupported scheme (want postgresql://)");
  auto no_pool = DB::Open({"postgresql://127.0.0.1:1/kestrum", "", 0});
  EXPECT_EQ(no_pool.error.message(), "database_pool must be at least 1");
  for (const char* url : {"postgresql://127.0.0.1:1/kestrum", "postgres://127.0.0.1:1/kestrum"}) {
    auto absent = DB::Open({url, "", 1});
    ASSERT_FALSE(absent.error) << absent.error.message();
    EXPECT_TRUE(absent.value->Shared()) << url;
    Error err = absent.value->Init();
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err.message().rfind("database: ", 0), 0u) << err.message();
    EXPECT_TRUE(err.is(ErrorKind::kUnavailable)) << err.message();
    // Not only at start: any call while the server is away says so.
    auto user = absent.value->GetUserByID("u");
    EXPECT_TRUE(user.error.is(ErrorKind::kUnavailable)) << user.error.message();
  }
  auto sqlite = DB::Open({"", "/tmp/kestrum-open-test-" + std::to_string(getpid()) + ".db", 8});
  ASSERT_FALSE(sqlite.error);
  EXPECT_FALSE(sqlite.value->Shared());
}

TEST_F(StoreTest, OperationsAfterCloseFail) {
  EXPECT_FALSE(db_->Close());
  auto u = db_->GetUserByUsername("alice");
  EXPECT_TRUE(u.error);
}

TEST_F(StoreTest, DeletingAUserCascadesDownToUploadSessions) {
  const std::string alice = AddUser("alice");
  const std::string bob = AddUser("bob");
  const std::string phone = AddDevice(alice);
  const std::string bobs = AddDevice(bob);
  ASSERT_FALSE(db_->CreateMedia(Sample(phone, "e1")).error);
  ASSERT_FALSE(db_->CreateMedia(Sample(bobs, "e1")).error);
  ASSERT_FALSE(db_->CreateUploadSession(Sample(phone, "e1").ID, "a.heic", 2, 10).error);
  ASSERT_FALSE(db_->CreateUploadSession(Sample(bobs, "e1").ID, "b.heic", 2, 10).error);

  ASSERT_EQ(Exec("DELETE FROM users WHERE id = '" + alice + "'"), "");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM devices"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM upload_sessions"), "1");
  EXPECT_EQ(Scalar("SELECT user_id FROM devices"), bob);
}

// The texts are what clients are shown; the kinds are what handlers act on.
TEST_F(StoreTest, ConstraintErrorsKeepSQLiteTextAndSayTheirKind) {
  const std::string alice = AddUser("alice");
  const std::string phone = AddDevice(alice);
  auto expect = [](const Error& err, const char* text, ErrorKind kind) {
    EXPECT_EQ(err.message(), text);
    EXPECT_TRUE(err.is(kind)) << text << ": kind " << static_cast<int>(err.kind());
    EXPECT_FALSE(err.transient()) << text;
  };

  expect(db_->CreateDevice("no-such-user", "x", "ios").error, "FOREIGN KEY constraint failed",
         ErrorKind::kForeignKey);
  expect(db_->UpsertDevice("no-such-user", "x-1", "x", "ios").error, "FOREIGN KEY constraint failed",
         ErrorKind::kForeignKey);
  expect(db_->CreateMedia(Sample("no-such-device", "e1")).error, "FOREIGN KEY constraint failed",
         ErrorKind::kForeignKey);
  expect(db_->CreateUploadSession("no-such-media", "a.jpg", 1, 1).error, "FOREIGN KEY constraint failed",
         ErrorKind::kForeignKey);

  // The conflict clause covers only (device_id, external_id): a new asset
  // whose id another record holds fails on the primary key.
  ASSERT_FALSE(db_->CreateMedia(Sample(phone, "e1")).error);
  Media clash = Sample(phone, "e2");
  clash.ID = Sample(phone, "e1").ID;
  expect(db_->CreateMedia(clash).error, "UNIQUE constraint failed: media.id", ErrorKind::kConflict);
  // A device id another user's device holds, also in another ASCII case.
  const std::string bob = AddUser("bob");
  expect(db_->UpsertDevice(bob, phone, "x", "ios").error, "UNIQUE constraint failed: devices.id",
         ErrorKind::kConflict);
  std::string upper = phone;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expect(db_->UpsertDevice(bob, upper, "x", "ios").error, "UNIQUE constraint failed: devices.id",
         ErrorKind::kConflict);
  // Raw statements carry the engine's own texts; SQLite's are the ones above.
  if (OnPostgres()) return;
  EXPECT_EQ(Exec("INSERT INTO media (id, device_id, external_id, media_type, filename, "
                 "captured_at, year, month, day) VALUES ('x', '" + phone +
                 "', 'e1', 'photo', 'f', '2024-01-01', 2024, 1, 1)"),
            "UNIQUE constraint failed: media.device_id, media.external_id");
}

// Every connection the pool opens carries the settings, not just the first.
TEST_F(StoreTest, EveryPooledConnectionHasTheSettings) {
  Pool pool(path_, 8, 4);
  std::vector<Lease> leases;
  for (int i = 0; i < 8; ++i) {
    auto l = pool.Acquire();
    ASSERT_FALSE(l.error) << l.error.message();
    leases.push_back(std::move(l.value));
  }
  for (auto& l : leases) {
    auto pragma = [&](const char* name) {
      sqlite3_stmt* st = nullptr;
      bool owned = false;
      EXPECT_FALSE(l->Prepare(std::string("PRAGMA ") + name, false, &st, &owned));
      std::string v = sqlite3_step(st) == SQLITE_ROW
                          ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                          : "";
      sqlite3_finalize(st);
      return v;
    };
    EXPECT_EQ(pragma("journal_mode"), "wal");
    EXPECT_EQ(pragma("busy_timeout"), "5000");
    EXPECT_EQ(pragma("foreign_keys"), "1");
    EXPECT_EQ(pragma("synchronous"), "1");  // NORMAL
    EXPECT_EQ(pragma("mmap_size"), "0");
    EXPECT_EQ(pragma("journal_size_limit"), "16777216");
  }
}

// A watch on a catalogue other processes share is told of every device
// deleted through any of them (also by a user's deletion), with the
// device's id; when its connection breaks it says so and listens again.
// A store no other process shares has no watch.
TEST_F(StoreTest, DeviceWatchIsToldOfDeletionsThroughAnotherProcess) {
  struct Watch final : DB::DeviceWatch {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> gone;
    std::vector<bool> states;
    void DeviceDeleted(std::string_view id) override {
      std::lock_guard lock(mu);
      gone.emplace_back(id);
      cv.notify_all();
    }
    void Watching(bool live) override {
      std::lock_guard lock(mu);
      states.push_back(live);
      cv.notify_all();
    }
    bool waitFor(const std::function<bool()>& done) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(20), done);
    }
  } watch;
  if (!db_->Shared()) {
    EXPECT_FALSE(db_->WatchDevices(&watch));
    return;
  }
  ASSERT_TRUE(db_->WatchDevices(&watch));
  ASSERT_TRUE(watch.waitFor([&] { return watch.states == std::vector<bool>{true}; }));

  auto other = DB::Open(Where());
  ASSERT_FALSE(other.error);
  ASSERT_FALSE(other.value->Init());
  const std::string alice = AddUser("alice"), bob = AddUser("bob");
  const std::string phone = AddDevice(alice), tablet = AddDevice(bob), camera = AddDevice(bob);
  ASSERT_FALSE(other.value->DeleteDevice(phone, alice));
  ASSERT_FALSE(other.value->DeleteDevice(phone, alice));  // nothing left to delete: nothing told
  ASSERT_EQ(Exec("DELETE FROM users WHERE id = '" + bob + "'"), "");
  ASSERT_TRUE(watch.waitFor([&] { return watch.gone.size() >= 3; }));
  std::vector<std::string> want{phone, tablet, camera};
  std::sort(want.begin(), want.end());
  {
    std::lock_guard lock(watch.mu);
    std::sort(watch.gone.begin(), watch.gone.end());
    EXPECT_EQ(watch.gone, want);
    watch.gone.clear();
  }

  // The listening connection cut by the server: told, and listening again.
  ASSERT_EQ(Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                 "WHERE query = 'LISTEN kestrum_devices' AND datname = current_database()"),
            "");
  ASSERT_TRUE(watch.waitFor([&] { return watch.states == std::vector<bool>{true, false, true}; }));
  const std::string again = AddDevice(alice);
  ASSERT_FALSE(other.value->DeleteDevice(again, alice));
  ASSERT_TRUE(watch.waitFor([&] { return watch.gone == std::vector<std::string>{again}; }));
  db_->WatchDevices(nullptr);
}

// Connections the server ended while they waited in the pool (a restart of
// the database, an administrator's pg_terminate_backend) are replaced before
// they are lent: no read or write fails for them.
TEST_F(StoreTest, ConnectionsTheServerEndedWhileIdleAreReplaced) {
  if (!db_->Shared()) return;  // a file of this process's own: nothing ends its connections
  const std::string alice = AddUser("alice");
  // Several connections in the pool: reads side by side.
  std::vector<std::future<bool>> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(std::async(std::launch::async, [&] { return !db_->ListDevices(alice).error; }));
  }
  for (auto& r : reads) ASSERT_TRUE(r.get());
  const std::string others =
      "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
  ASSERT_NE(Scalar("SELECT count(*) " + others), "0");
  ASSERT_EQ(Exec("SELECT pg_terminate_backend(pid) " + others), "");
  for (int i = 0; i < 500 && Scalar("SELECT count(*) " + others) != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Scalar("SELECT count(*) " + others), "0");
  for (int i = 0; i < 6; ++i) {
    auto listed = db_->ListDevices(alice);
    EXPECT_FALSE(listed.error) << i << ": " << listed.error.message();
  }
  EXPECT_FALSE(db_->CreateDevice(alice, "tablet", "android").error);
}

TEST_F(StoreTest, PoolCallerBeyondEightWaits) {
  Pool pool(path_, 8, 4);
  std::vector<Lease> leases;
  for (int i = 0; i < 8; ++i) leases.push_back(std::move(pool.Acquire().value));
  EXPECT_EQ(pool.WaitNanoseconds(), 0u) << "callers that found a connection did not wait";
  auto ninth = std::async(std::launch::async, [&] { return pool.Acquire(); });
  EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  leases.pop_back();
  ASSERT_EQ(ninth.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Result<Lease> got = ninth.get();
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.value);
  // The ninth caller's wait is what the metrics report.
  EXPECT_GE(pool.WaitNanoseconds(), 100'000'000u);  // it waited about 200 ms
}

// Writes that take the write-ahead log past its limit have it checkpointed
// by the pool's own thread (the log is written back into the file, so the
// next commit starts the log over); a pool that never gets there runs none.
TEST_F(StoreTest, WriteAheadLogIsCheckpointed) {
  Pool pool(path_, 8, 4);
  ASSERT_FALSE(exec(pool, "CREATE TABLE IF NOT EXISTS wal_fill (b BLOB)"));
  ASSERT_FALSE(exec(pool, "INSERT INTO wal_fill VALUES (randomblob(100))"));
  EXPECT_EQ(pool.Checkpoints(), 0u);
  // Two pages or more per commit.
  for (int i = 0; i < Checkpointer::kFrames && pool.Checkpoints() == 0; ++i) {
    ASSERT_FALSE(exec(pool, "INSERT INTO wal_fill VALUES (randomblob(5000))"));
  }
  for (int i = 0; i < 3000 && pool.Checkpoints() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(pool.Checkpoints(), 1u);
  // The logged pages were written into the file itself.
  EXPECT_GT(std::filesystem::file_size(path_), 1'000'000u);
}

// Reads and writes from many threads at once share eight connections; none
// may fail, in particular not with "database is locked".
TEST_F(StoreTest, ConcurrentReadsAndWrites) {
  const std::string alice = AddUser("alice");
  constexpr int kThreads = 32;
  constexpr int kRounds = 25;
  std::vector<std::string> devices;
  for (int t = 0; t < kThreads; ++t) devices.push_back(AddDevice(alice, "d" + std::to_string(t)));

  std::mutex mu;
  std::vector<std::string> failures;
  auto check = [&](const Error& err, const char* what) {
    if (!err) return;
    std::lock_guard lock(mu);
    failures.push_back(std::string(what) + ": " + err.message());
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string& dev = devices[t];
      for (int r = 0; r < kRounds; ++r) {
        Media m = Sample(dev, "e" + std::to_string(r));
        auto id = db_->CreateMedia(m);
        check(id.error, "CreateMedia");
        check(db_->UpdateLike(id.value, alice, r % 2 == 0), "UpdateLike");
        check(db_->GetMedia(id.value, alice).error, "GetMedia");
        check(db_->SyncCheck(dev, {"e0", "e1", "zz"}).error, "SyncCheck");
        check(db_->ListDevices(alice).error, "ListDevices");
        check(db_->UpsertDevice(alice, dev, "d", "android").error, "UpsertDevice");
        auto s = db_->CreateUploadSession(id.value, "f.heic", 1, 1);
        check(s.error, "CreateUploadSession");
        check(db_->CompleteUploadSession(s.value.ID), "CompleteUploadSession");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures[0];
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media"), std::to_string(kThreads * kRounds));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM upload_sessions WHERE status = 'complete'"),
            std::to_string(kThreads * kRounds));
}

}  // namespace
}  // namespace kestrum::db
