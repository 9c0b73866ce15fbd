// The SQLite catalogue's schema: every table, index, trigger and upgrade
// text, and Init, which brings a database file up to date.

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite/browse.h"
#include "db/sqlite/sqlite.h"
#include "db/sqlite/store.h"
#include "db/sqlite/upgrade.h"

namespace kestrum::db {
namespace {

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


// ---- schema added for the browsing reads ----

// Indexes in the listing's order for the filters clients use most, so that
// a filtered page reads its rows in order and never sorts: the year (and
// month, tested inside the index) and the like mark. The trash mark is the
// second column of every one of them, as in idx_media_list. The month rides
// after the capture time: a year-and-month page is tested inside the index,
// and for equal capture times (which share their date) the index order is
// still the records' order, as in idx_media_list.
struct NamedIndex {
  const char* name;
  const char* sql;
};
constexpr NamedIndex kListIndexes[] = {
    {"idx_media_list_year",
     "CREATE INDEX IF NOT EXISTS idx_media_list_year ON media(device_id, is_trashed, year, "
     "captured_at DESC, month)"},
    {"idx_media_list_liked",
     "CREATE INDEX IF NOT EXISTS idx_media_list_liked ON media(device_id, is_trashed, is_liked, "
     "captured_at DESC)"},
};

// The covering indexes an earlier build added for the summary, which the
// tallies below now answer; dropped so that no write keeps them up.
constexpr const char* kRetiredIndexes[] = {
    "DROP INDEX IF EXISTS idx_media_facets",
    "DROP INDEX IF EXISTS idx_media_places",
};

// Place tallies of a first form (keyed by like mark, type and the whole
// place: as many rows as records on a library of scattered addresses),
// replaced by the cities and addresses tallies below.
constexpr const char* kRetiredTallies[] = {
    "DROP TRIGGER IF EXISTS media_tally_places_insert",
    "DROP TRIGGER IF EXISTS media_tally_places_delete",
    "DROP TRIGGER IF EXISTS media_tally_places_update",
    "DROP TABLE IF EXISTS media_tally_places",
    "DROP TRIGGER IF EXISTS media_tally_places_year_insert",
    "DROP TRIGGER IF EXISTS media_tally_places_year_delete",
    "DROP TRIGGER IF EXISTS media_tally_places_year_update",
    "DROP TABLE IF EXISTS media_tally_places_year",
};

// n = the device's records with that trash and like mark. Rows whose n fell
// to 0 stay; readers skip them.
constexpr const char* kTallySchema[] = {
    R"(CREATE TABLE IF NOT EXISTS media_tally (
    device_id  TEXT NOT NULL,
    is_trashed INTEGER NOT NULL,
    is_liked   INTEGER NOT NULL,
    n          INTEGER NOT NULL,
    PRIMARY KEY (device_id, is_trashed, is_liked)
) WITHOUT ROWID)",
    R"(CREATE TRIGGER IF NOT EXISTS media_tally_insert AFTER INSERT ON media BEGIN
  INSERT INTO media_tally (device_id, is_trashed, is_liked, n)
  VALUES (NEW.device_id, NEW.is_trashed, NEW.is_liked, 1)
  ON CONFLICT (device_id, is_trashed, is_liked) DO UPDATE SET n = n + 1;
END)",
    R"(CREATE TRIGGER IF NOT EXISTS media_tally_delete AFTER DELETE ON media BEGIN
  UPDATE media_tally SET n = n - 1
  WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND is_liked = OLD.is_liked;
END)",
    R"(CREATE TRIGGER IF NOT EXISTS media_tally_update
AFTER UPDATE OF device_id, is_trashed, is_liked ON media
WHEN OLD.device_id IS NOT NEW.device_id OR OLD.is_trashed IS NOT NEW.is_trashed
  OR OLD.is_liked IS NOT NEW.is_liked
BEGIN
  UPDATE media_tally SET n = n - 1
  WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND is_liked = OLD.is_liked;
  INSERT INTO media_tally (device_id, is_trashed, is_liked, n)
  VALUES (NEW.device_id, NEW.is_trashed, NEW.is_liked, 1)
  ON CONFLICT (device_id, is_trashed, is_liked) DO UPDATE SET n = n + 1;
END)",
};

// Fills a new tally from the records already filed (an existing library at
// its first start with the tally). Runs in the transaction that creates the
// table and its triggers, so no write falls between the two.
constexpr const char* kTallyFill =
    "INSERT INTO media_tally (device_id, is_trashed, is_liked, n) "
    "SELECT device_id, is_trashed, is_liked, COUNT(*) FROM media "
    "GROUP BY device_id, is_trashed, is_liked";

// The summary's tallies. facets: the device's records per trash and like
// mark, type, year and month (n), and how many of them carry a latitude
// (located); it answers the year list, the type, device and location counts
// and the listing's total for every filter but day and place, whatever the
// combination. cities (per year) and addresses (over all years and per
// year): the records per place, and how many of them are liked; they answer
// the city and address lists unless a type or a month is asked for. They
// are keyed by the place alone (not by type or like mark), so that a library
// whose addresses scatter across cities still has one row per place, not
// per record. Place texts are stored as they are, except that a NULL (never
// written by the API, possible from older tools) is kept as the integer 0:
// it stays apart from "" and sorts before every text, as NULL does in the
// grouped statements these replace. Rows whose counts fell to 0 stay;
// readers skip them (HAVING SUM(n) > 0).
struct Tally {
  const char* name;
  std::vector<const char*> schema;  // table, then its triggers
  const char* fill;                 // from the records already filed
  const char* fill_from_scan;       // the same from kScanRecords' copy
};

// An existing library that lacks several tallies (the first start after
// the upgrade that brought them) reads its records once into a narrow
// temporary copy of the columns the tallies group by, and fills each tally
// from that copy: one pass over the records instead of one per tally, which
// on a million records is a read of the whole table (~0.9 GB) each. The
// place texts are kept as the tallies keep them (NULL as 0).
constexpr const char* kScanRecords =
    "CREATE TEMP TABLE media_scan AS SELECT device_id, is_trashed, is_liked, media_type, year, "
    "month, latitude IS NOT NULL AS located, IFNULL(country, 0) AS country, IFNULL(city, 0) AS city, "
    "IFNULL(address, 0) AS address FROM media";
constexpr const char* kDropScan = "DROP TABLE IF EXISTS temp.media_scan";
constexpr const char* kTallyFillFromScan =
    "INSERT INTO media_tally (device_id, is_trashed, is_liked, n) "
    "SELECT device_id, is_trashed, is_liked, COUNT(*) FROM temp.media_scan "
    "GROUP BY device_id, is_trashed, is_liked";

const Tally kTallies[] = {
    {"media_tally_facets",
     {R"(CREATE TABLE IF NOT EXISTS media_tally_facets (
    device_id  TEXT NOT NULL,
    is_trashed INTEGER NOT NULL,
    is_liked   INTEGER NOT NULL,
    media_type TEXT NOT NULL,
    year       INTEGER NOT NULL,
    month      INTEGER NOT NULL,
    n          INTEGER NOT NULL,
    located    INTEGER NOT NULL,
    PRIMARY KEY (device_id, is_trashed, is_liked, media_type, year, month)
) WITHOUT ROWID)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_facets_insert AFTER INSERT ON media BEGIN
  INSERT INTO media_tally_facets
  VALUES (NEW.device_id, NEW.is_trashed, NEW.is_liked, NEW.media_type, NEW.year, NEW.month, 1,
          NEW.latitude IS NOT NULL)
  ON CONFLICT (device_id, is_trashed, is_liked, media_type, year, month)
  DO UPDATE SET n = n + 1, located = located + excluded.located;
END)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_facets_delete AFTER DELETE ON media BEGIN
  UPDATE media_tally_facets SET n = n - 1, located = located - (OLD.latitude IS NOT NULL)
  WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND is_liked = OLD.is_liked
    AND media_type = OLD.media_type AND year = OLD.year AND month = OLD.month;
END)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_facets_update
AFTER UPDATE OF device_id, is_trashed, is_liked, media_type, year, month, latitude ON media
WHEN OLD.device_id IS NOT NEW.device_id OR OLD.is_trashed IS NOT NEW.is_trashed
  OR OLD.is_liked IS NOT NEW.is_liked OR OLD.media_type IS NOT NEW.media_type
  OR OLD.year IS NOT NEW.year OR OLD.month IS NOT NEW.month
  OR (OLD.latitude IS NULL) IS NOT (NEW.latitude IS NULL)
BEGIN
  UPDATE media_tally_facets SET n = n - 1, located = located - (OLD.latitude IS NOT NULL)
  WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND is_liked = OLD.is_liked
    AND media_type = OLD.media_type AND year = OLD.year AND month = OLD.month;
  INSERT INTO media_tally_facets
  VALUES (NEW.device_id, NEW.is_trashed, NEW.is_liked, NEW.media_type, NEW.year, NEW.month, 1,
          NEW.latitude IS NOT NULL)
  ON CONFLICT (device_id, is_trashed, is_liked, media_type, year, month)
  DO UPDATE SET n = n + 1, located = located + excluded.located;
END)"},
     "INSERT INTO media_tally_facets SELECT device_id, is_trashed, is_liked, media_type, year, "
     "month, COUNT(*), SUM(latitude IS NOT NULL) FROM media GROUP BY 1, 2, 3, 4, 5, 6",
     "INSERT INTO media_tally_facets SELECT device_id, is_trashed, is_liked, media_type, year, "
     "month, COUNT(*), SUM(located) FROM temp.media_scan GROUP BY 1, 2, 3, 4, 5, 6"},
    {"media_tally_cities",
     {R"(CREATE TABLE IF NOT EXISTS media_tally_cities (
    device_id  TEXT NOT NULL,
    is_trashed INTEGER NOT NULL,
    year       INTEGER NOT NULL,
    country    NOT NULL,
    city       NOT NULL,
    n          INTEGER NOT NULL,
    liked      INTEGER NOT NULL,
    PRIMARY KEY (device_id, is_trashed, year, country, city)
) WITHOUT ROWID)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_cities_insert AFTER INSERT ON media BEGIN
  INSERT INTO media_tally_cities
  VALUES (NEW.device_id, NEW.is_trashed, NEW.year, IFNULL(NEW.country, 0), IFNULL(NEW.city, 0), 1, NEW.is_liked = 1)
  ON CONFLICT (device_id, is_trashed, year, country, city)
  DO UPDATE SET n = n + 1, liked = liked + excluded.liked;
END)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_cities_delete AFTER DELETE ON media BEGIN
  UPDATE media_tally_cities SET n = n - 1, liked = liked - (OLD.is_liked = 1)
  WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND year = OLD.year AND country = IFNULL(OLD.country, 0) AND city = IFNULL(OLD.city, 0);
END)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_cities_update
AFTER UPDATE OF device_id, is_trashed, year, country, city, is_liked ON media
WHEN OLD.device_id IS NOT NEW.device_id
  OR OLD.is_trashed IS NOT NEW.is_trashed
  OR OLD.year IS NOT NEW.year
  OR OLD.country IS NOT NEW.country
  OR OLD.city IS NOT NEW.city
  OR OLD.is_liked IS NOT NEW.is_liked
BEGIN
  UPDATE media_tally_cities SET n = n - 1, liked = liked - (OLD.is_liked = 1)
  WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND year = OLD.year AND country = IFNULL(OLD.country, 0) AND city = IFNULL(OLD.city, 0);
  INSERT INTO media_tally_cities
  VALUES (NEW.device_id, NEW.is_trashed, NEW.year, IFNULL(NEW.country, 0), IFNULL(NEW.city, 0), 1, NEW.is_liked = 1)
  ON CONFLICT (device_id, is_trashed, year, country, city)
  DO UPDATE SET n = n + 1, liked = liked + excluded.liked;
END)"},
     "INSERT INTO media_tally_cities SELECT device_id, is_trashed, year, IFNULL(country, 0), IFNULL(city, 0), COUNT(*), SUM(is_liked = 1) FROM media GROUP BY 1, 2, 3, 4, 5",
     "INSERT INTO media_tally_cities SELECT device_id, is_trashed, year, country, city, COUNT(*), "
     "SUM(is_liked = 1) FROM temp.media_scan GROUP BY 1, 2, 3, 4, 5"},
    {"media_tally_addresses",
     {R"(CREATE TABLE IF NOT EXISTS media_tally_addresses (
    device_id  TEXT NOT NULL,
    is_trashed INTEGER NOT NULL,
    city       NOT NULL,
    address    NOT NULL,
    n          INTEGER NOT NULL,
    liked      INTEGER NOT NULL,
    PRIMARY KEY (device_id, is_trashed, city, address)
) WITHOUT ROWID)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_addresses_insert AFTER INSERT ON media BEGIN
  INSERT INTO media_tally_addresses
  VALUES (NEW.device_id, NEW.is_trashed, IFNULL(NEW.city, 0), IFNULL(NEW.address, 0), 1, NEW.is_liked = 1)
  ON CONFLICT (device_id, is_trashed, city, address)
  DO UPDATE SET n = n + 1, liked = liked + excluded.liked;
END)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_addresses_delete AFTER DELETE ON media BEGIN
  UPDATE media_tally_addresses SET n = n - 1, liked = liked - (OLD.is_liked = 1)
  WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND city = IFNULL(OLD.city, 0) AND address = IFNULL(OLD.address, 0);
END)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_addresses_update
AFTER UPDATE OF device_id, is_trashed, city, address, is_liked ON media
WHEN OLD.device_id IS NOT NEW.device_id
  OR OLD.is_trashed IS NOT NEW.is_trashed
  OR OLD.city IS NOT NEW.city
  OR OLD.address IS NOT NEW.address
  OR OLD.is_liked IS NOT NEW.is_liked
BEGIN
  UPDATE media_tally_addresses SET n = n - 1, liked = liked - (OLD.is_liked = 1)
  WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND city = IFNULL(OLD.city, 0) AND address = IFNULL(OLD.address, 0);
  INSERT INTO media_tally_addresses
  VALUES (NEW.device_id, NEW.is_trashed, IFNULL(NEW.city, 0), IFNULL(NEW.address, 0), 1, NEW.is_liked = 1)
  ON CONFLICT (device_id, is_trashed, city, address)
  DO UPDATE SET n = n + 1, liked = liked + excluded.liked;
END)"},
     "INSERT INTO media_tally_addresses SELECT device_id, is_trashed, IFNULL(city, 0), IFNULL(address, 0), COUNT(*), SUM(is_liked = 1) FROM media GROUP BY 1, 2, 3, 4",
     "INSERT INTO media_tally_addresses SELECT device_id, is_trashed, city, address, COUNT(*), "
     "SUM(is_liked = 1) FROM temp.media_scan GROUP BY 1, 2, 3, 4"},
    {"media_tally_addresses_year",
     {R"(CREATE TABLE IF NOT EXISTS media_tally_addresses_year (
    device_id  TEXT NOT NULL,
    is_trashed INTEGER NOT NULL,
    year       INTEGER NOT NULL,
    city       NOT NULL,
    address    NOT NULL,
    n          INTEGER NOT NULL,
    liked      INTEGER NOT NULL,
    PRIMARY KEY (device_id, is_trashed, year, city, address)
) WITHOUT ROWID)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_addresses_year_insert AFTER INSERT ON media BEGIN
  INSERT INTO media_tally_addresses_year
  VALUES (NEW.device_id, NEW.is_trashed, NEW.year, IFNULL(NEW.city, 0), IFNULL(NEW.address, 0), 1, NEW.is_liked = 1)
  ON CONFLICT (device_id, is_trashed, year, city, address)
  DO UPDATE SET n = n + 1, liked = liked + excluded.liked;
END)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_addresses_year_delete AFTER DELETE ON media BEGIN
  UPDATE media_tally_addresses_year SET n = n - 1, liked = liked - (OLD.is_liked = 1)
  WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND year = OLD.year AND city = IFNULL(OLD.city, 0) AND address = IFNULL(OLD.address, 0);
END)",
      R"(CREATE TRIGGER IF NOT EXISTS media_tally_addresses_year_update
AFTER UPDATE OF device_id, is_trashed, year, city, address, is_liked ON media
WHEN OLD.device_id IS NOT NEW.device_id
  OR OLD.is_trashed IS NOT NEW.is_trashed
  OR OLD.year IS NOT NEW.year
  OR OLD.city IS NOT NEW.city
  OR OLD.address IS NOT NEW.address
  OR OLD.is_liked IS NOT NEW.is_liked
BEGIN
  UPDATE media_tally_addresses_year SET n = n - 1, liked = liked - (OLD.is_liked = 1)
  WHERE device_id = OLD.device_id AND is_trashed = OLD.is_trashed AND year = OLD.year AND city = IFNULL(OLD.city, 0) AND address = IFNULL(OLD.address, 0);
  INSERT INTO media_tally_addresses_year
  VALUES (NEW.device_id, NEW.is_trashed, NEW.year, IFNULL(NEW.city, 0), IFNULL(NEW.address, 0), 1, NEW.is_liked = 1)
  ON CONFLICT (device_id, is_trashed, year, city, address)
  DO UPDATE SET n = n + 1, liked = liked + excluded.liked;
END)"},
     "INSERT INTO media_tally_addresses_year SELECT device_id, is_trashed, year, IFNULL(city, 0), IFNULL(address, 0), COUNT(*), SUM(is_liked = 1) FROM media GROUP BY 1, 2, 3, 4, 5",
     "INSERT INTO media_tally_addresses_year SELECT device_id, is_trashed, year, city, address, "
     "COUNT(*), SUM(is_liked = 1) FROM temp.media_scan GROUP BY 1, 2, 3, 4, 5"},
};

constexpr const char* kTableExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?";

// Planner statistics are refreshed when missing or when the library has
// doubled or halved since they were taken. A full ANALYZE reads every index
// (about 2.5 s for a million records); a sampled one (analysis_limit) sees
// only the first device's entries and records every key as matching ~1000
// rows, which steered a year-filtered listing onto a 1 s walk, so it is not
// used.
constexpr const char* kStatRows =
    "SELECT stat FROM sqlite_stat1 WHERE tbl = 'media' AND idx = 'sqlite_autoindex_media_1'";
// The library's size from the tally (exact, and a handful of rows where a
// COUNT(*) would read a whole index at every start).
constexpr const char* kMediaRows = "SELECT COALESCE(SUM(n), 0) FROM media_tally";
constexpr const char* kUnanalysedIndexes =
    "SELECT COUNT(*) FROM sqlite_master i WHERE i.type = 'index' AND i.tbl_name = 'media' "
    "AND NOT EXISTS (SELECT 1 FROM sqlite_stat1 s WHERE s.idx = i.name)";
// The same indexes by name: an index added to an analysed library of about
// the same size is analysed alone (ANALYZE of one index reads that index
// only, where a full one reads all fifteen).
constexpr const char* kUnanalysedIndexNames =
    "SELECT i.name FROM sqlite_master i WHERE i.type = 'index' AND i.tbl_name = 'media' "
    "AND NOT EXISTS (SELECT 1 FROM sqlite_stat1 s WHERE s.idx = i.name) ORDER BY i.name";


// The tallies, the listing indexes and their statistics.
// Runs statements with no values on a connection the caller holds.
Error run(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? Error() : SQLiteError(db, SQLITE_ERROR);
}

Result<bool> tableExists(sqlite3* db, const char* table) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kTableExists, -1, &stmt, nullptr) != SQLITE_OK) {
    return {false, SQLiteError(db, SQLITE_ERROR)};
  }
  sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return {false, SQLiteError(db, SQLITE_ERROR)};
  return {rc == SQLITE_ROW, Error()};
}

// The leading integer of a one-row statement (a stat text's row count);
// nothing when it fails.
std::optional<int64_t> scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<int64_t> v;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    v = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return v;
}

// Creates every tally with its triggers and fills the new ones from the
// records already filed; with more than one new, the records are read once
// for all of them. Inside the caller's transaction, so no write falls
// between a fill and its triggers.
Error createTallies(sqlite3* db, UpgradeLog& upgrade) {
  for (const char* sql : kRetiredTallies) {
    if (Error err = run(db, sql)) return err;
  }
  Result<bool> had = tableExists(db, "media_tally");
  if (had.error) return had.error;
  const bool fill_tally = !had.value;
  std::vector<bool> fill(std::size(kTallies));
  size_t new_ones = fill_tally ? 1 : 0;
  for (size_t i = 0; i < fill.size(); ++i) {
    had = tableExists(db, kTallies[i].name);
    if (had.error) return had.error;
    fill[i] = !had.value;
    if (fill[i]) ++new_ones;
  }
  const bool scan = new_ones > 1;
  if (scan) {
    if (Error err = upgrade.Step("读取已有记录", [&] { return run(db, kScanRecords); })) return err;
  }
  auto fillStep = [&](const std::string& name, const char* sql) {
    return upgrade.Step("统计计数表 " + name, [&] { return run(db, sql); });
  };
  for (const char* sql : kTallySchema) {
    if (Error err = run(db, sql)) return err;
  }
  if (fill_tally) {
    if (Error err = fillStep("media_tally", scan ? kTallyFillFromScan : kTallyFill)) return err;
  }
  for (size_t i = 0; i < fill.size(); ++i) {
    const Tally& t = kTallies[i];
    for (const char* sql : t.schema) {
      if (Error err = run(db, sql)) return err;
    }
    if (fill[i]) {
      if (Error err = fillStep(t.name, scan ? t.fill_from_scan : t.fill)) return err;
    }
  }
  if (scan) return run(db, kDropScan);
  return Error();
}

// Statistics only refine index choices (the plans do not hang on them), so
// failures here are not fatal. An empty library is left alone; a library
// whose size moved far from the statistics is analysed whole, otherwise
// only indexes without statistics.
void refreshStatistics(sqlite3* db, UpgradeLog& upgrade) {
  const std::optional<int64_t> analysed = scalar(db, kStatRows);
  const std::optional<int64_t> rows = scalar(db, kMediaRows);
  const std::optional<int64_t> unanalysed = scalar(db, kUnanalysedIndexes);
  if (!rows || *rows <= 0) return;
  if (!analysed || !unanalysed || *rows > 2 * *analysed || 2 * *rows < *analysed) {
    (void)upgrade.Step("更新查询统计", [&] { return run(db, "ANALYZE"); });
    return;
  }
  if (*unanalysed <= 0) return;
  std::vector<std::string> names;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kUnanalysedIndexNames, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  for (const std::string& name : names) {
    // An identifier cannot be bound: the name, read from the schema, is
    // written as a quoted identifier.
    std::string quoted = "\"";
    for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    (void)upgrade.Step("更新索引 " + name + " 的查询统计", [&] { return run(db, ("ANALYZE " + quoted).c_str()); });
  }
}

Error initBrowse(Pool& pool, UpgradeLog& upgrade) {
  for (const NamedIndex& index : kListIndexes) {
    if (Error err = upgrade.CreateIndex(index.name, index.sql)) return err;
  }
  for (const char* sql : kRetiredIndexes) {
    if (Error err = Query(pool, sql, false).Run()) return err;
  }
  Result<Lease> lease = pool.Acquire();
  if (lease.error) return lease.error;
  sqlite3* db = lease.value->handle();
  // IMMEDIATE: a second process starting at the same time waits here rather
  // than filling the tallies twice.
  if (Error err = run(db, "BEGIN IMMEDIATE")) return err;
  if (Error err = createTallies(db, upgrade)) {
    (void)run(db, "ROLLBACK");
    (void)run(db, kDropScan);
    return err;
  }
  if (Error err = run(db, "COMMIT")) {
    (void)run(db, "ROLLBACK");
    return err;
  }
  refreshStatistics(db, upgrade);
  return Error();
}

}  // namespace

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

}  // namespace kestrum::db
