#include "db/sqlite/store.h"

#include "db/sqlite/browse.h"
#include "db/listing_marks.h"
#include "db/sqlite/sqlite.h"
#include "db/sqlite/upgrade.h"

namespace kestrum::db {
namespace {

constexpr int kMaxOpenConns = 8;
constexpr int kMaxIdleConns = 4;

// Facts about the installation itself (the storage volume's id), one row
// per key; created on start, so an older database upgrades in place.
constexpr const char* kCreateSettings = R"(CREATE TABLE IF NOT EXISTS settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
))";

constexpr const char* kCreateTables[] = {
    R"(CREATE TABLE IF NOT EXISTS users (
    id            TEXT PRIMARY KEY,
    username      TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,
    created_at    DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS devices (
    id         TEXT PRIMARY KEY,
    user_id    TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    platform   TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS media (
    id             TEXT PRIMARY KEY,
    device_id      TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    external_id    TEXT NOT NULL,
    media_type     TEXT NOT NULL,
    filename       TEXT NOT NULL,
    mime_type      TEXT NOT NULL DEFAULT '',
    thumbnail_path TEXT NOT NULL DEFAULT '',
    original_path  TEXT NOT NULL DEFAULT '',
    file_size      INTEGER NOT NULL DEFAULT 0,
    width          INTEGER NOT NULL DEFAULT 0,
    height         INTEGER NOT NULL DEFAULT 0,
    duration       REAL NOT NULL DEFAULT 0,
    captured_at    DATETIME NOT NULL,
    year           INTEGER NOT NULL,
    month          INTEGER NOT NULL,
    day            INTEGER NOT NULL,
    is_liked       INTEGER NOT NULL DEFAULT 0,
    is_trashed     INTEGER NOT NULL DEFAULT 0,
    has_thumbnail  INTEGER NOT NULL DEFAULT 0,
    has_original   INTEGER NOT NULL DEFAULT 0,
    created_at     DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(device_id, external_id)
))",
    R"(CREATE TABLE IF NOT EXISTS upload_sessions (
    id           TEXT PRIMARY KEY,
    media_id     TEXT NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    total_chunks INTEGER NOT NULL,
    file_size    INTEGER NOT NULL,
    filename     TEXT NOT NULL,
    status       TEXT NOT NULL DEFAULT 'pending',
    created_at   DATETIME DEFAULT CURRENT_TIMESTAMP
))",
    // Digests: each staged chunk's, each finalized session's, and each
    // original's (with its link, for serving).
    R"(CREATE TABLE IF NOT EXISTS upload_chunks (
    upload_id   TEXT NOT NULL REFERENCES upload_sessions(id) ON DELETE CASCADE,
    chunk_index INTEGER NOT NULL,
    sha256      TEXT NOT NULL,
    size        INTEGER NOT NULL,
    PRIMARY KEY (upload_id, chunk_index)
))",
    R"(CREATE TABLE IF NOT EXISTS upload_digests (
    upload_id TEXT PRIMARY KEY REFERENCES upload_sessions(id) ON DELETE CASCADE,
    sha256    TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS media_digests (
    media_id      TEXT PRIMARY KEY REFERENCES media(id) ON DELETE CASCADE,
    sha256        TEXT NOT NULL,
    original_path TEXT NOT NULL
))",
};

// Columns added to media after its first release. On a database that has
// them already each statement fails (duplicate column name); that is the
// expected outcome and is ignored.
constexpr const char* kAddedMediaColumns[] = {
    "ALTER TABLE media ADD COLUMN latitude   REAL DEFAULT NULL",
    "ALTER TABLE media ADD COLUMN longitude  REAL DEFAULT NULL",
    "ALTER TABLE media ADD COLUMN city       TEXT DEFAULT ''",
    "ALTER TABLE media ADD COLUMN country    TEXT DEFAULT ''",
    "ALTER TABLE media ADD COLUMN address    TEXT DEFAULT ''",
    "ALTER TABLE media ADD COLUMN province   TEXT DEFAULT ''",
    "ALTER TABLE media ADD COLUMN exif_data  TEXT DEFAULT '{}'",
};

// Listing and summary queries all filter on (device_id, is_trashed) first.
constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_media_captured ON media(captured_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_media_device ON media(device_id)",
    "CREATE INDEX IF NOT EXISTS idx_media_trashed ON media(is_trashed)",
    "CREATE INDEX IF NOT EXISTS idx_devices_user ON devices(user_id)",
    "CREATE INDEX IF NOT EXISTS idx_media_list ON media(device_id, is_trashed, captured_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_media_yearmonth ON media(device_id, is_trashed, year DESC, "
    "month DESC)",
    "CREATE INDEX IF NOT EXISTS idx_media_city ON media(device_id, is_trashed, city, country)",
    "CREATE INDEX IF NOT EXISTS idx_media_address ON media(device_id, is_trashed, city, address)",
    "CREATE INDEX IF NOT EXISTS idx_media_type ON media(device_id, is_trashed, media_type)",
    "CREATE INDEX IF NOT EXISTS idx_media_liked ON media(device_id, is_trashed, is_liked)",
};

// The sync check's lookups by (device, external id) answered from the index
// alone: the unique key's index leads to each record's row, a read of a
// table page per id found (most of them a page of their own on a large
// library), where this one carries the two columns the answer needs. The
// device leads: a batch's lookups, in byte order, then stay within the
// device's part of the index. (With the external id first, the key
// comparisons cost a quarter fewer instructions, but the lookups spread
// over the whole index, and the pages read from the file cost more: server
// CPU per check of 32,000 ids at 1M 52-57 -> 70-80 ms.)
constexpr const char* kCreateSyncIndex =
    "CREATE INDEX IF NOT EXISTS idx_media_sync ON media(device_id, external_id, has_original, id)";

}  // namespace

Result<std::unique_ptr<DB>> SQLiteDB::New(const std::string& path) {
  // Connections are opened NOMUTEX and handed to one thread at a time, which
  // needs a library built with thread support.
  if (sqlite3_threadsafe() == 0) {
    return {nullptr, Error("sqlite3 library was built without thread support")};
  }
  return {std::unique_ptr<DB>(new SQLiteDB(std::make_unique<Pool>(path, kMaxOpenConns, kMaxIdleConns))),
          Error()};
}

SQLiteDB::SQLiteDB(std::unique_ptr<Pool> pool) : Catalogue(std::move(pool), std::make_unique<ListingMarks>()) {}

SQLiteDB::~SQLiteDB() { db_->Close(); }

Error SQLiteDB::CopyTo(const std::string& path) const {
  // Not cached: a rare statement holding a long read.
  Query q(*db_, "VACUUM INTO ?", false);
  q.Bind(path);
  return q.Run();
}

Error SQLiteDB::Init() const {
  // Schema statements are run once; they stay out of the statement cache.
  for (const char* sql : kCreateTables) {
    if (Error err = Query(*db_, sql, false).Run()) return err;
  }
  for (const char* sql : kAddedMediaColumns) {
    (void)Query(*db_, sql, false).Run();
  }
  for (const char* sql : kCreateIndexes) {
    if (Error err = Query(*db_, sql, false).Run()) return err;
  }
  // What reads every record of an existing library is logged as it goes.
  UpgradeLog upgrade(*db_);
  // Before the browsing schema, whose start-up statistics then see it.
  if (Error err = upgrade.CreateIndex("idx_media_sync", kCreateSyncIndex)) return err;
  if (Error err = initBrowse(*db_, upgrade)) return err;
  if (Error err = Query(*db_, kCreateSettings, false).Run()) return err;
  // Originals are served by link; their digests are found the same way.
  if (Error err =
          Query(*db_, "CREATE INDEX IF NOT EXISTS idx_media_digests_path ON media_digests(original_path)", false)
              .Run()) {
    return err;
  }
  upgrade.ShrinkLog();
  return Error();
}

Error SQLiteDB::Close() const {
  db_->Close();
  return Error();
}

}  // namespace kestrum::db
