// Browsing: the listing (ListMedia) and the library summary (GetMeta).
//
// Every statement reads "media m" with its owning device "d", and each is
// written so that its plan does not hang on planner statistics: the join
// starts from the user's devices (CROSS JOIN fixes that order; for an inner
// join it changes no row) and reaches media through an index that begins with
// (device_id, is_trashed). The counts that only look at user, device, trash
// and like marks read media_tally, a per-device tally that triggers keep
// exact in the same transaction as every write to media.

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "db/browse.h"
#include "db/db.h"
#include "db/media_select.h"

namespace kestrum::db {
namespace {

// ---- schema added for the browsing reads ----

// Two covering indexes for the summary, so that every filter the summary
// honours is tested inside the index and no record is fetched from the
// table: facets serves the year list and the location count, places the
// city and address lists. Each read is then one pass over the user's
// (device, trash) ranges whatever the filter; the written composite indexes
// leave liked, type, year and month to row lookups (seconds on a large
// library).
constexpr const char* kSummaryIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_media_facets ON media(device_id, is_trashed, year, month, "
    "is_liked, media_type, latitude)",
    "CREATE INDEX IF NOT EXISTS idx_media_places ON media(device_id, is_trashed, city, country, "
    "address, year, month, is_liked, media_type)",
};

constexpr const char* kTallyExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'media_tally'";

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

// Planner statistics are refreshed when missing or when the library has
// doubled or halved since they were taken. A full ANALYZE reads every index
// (about 2.5 s for a million records); a sampled one (analysis_limit) sees
// only the first device's entries and records every key as matching ~1000
// rows, which steered a year-filtered listing onto a 1 s walk, so it is not
// used.
constexpr const char* kStatRows =
    "SELECT stat FROM sqlite_stat1 WHERE tbl = 'media' AND idx = 'sqlite_autoindex_media_1'";
constexpr const char* kMediaRows = "SELECT COUNT(*) FROM media";
constexpr const char* kUnanalysedIndexes =
    "SELECT COUNT(*) FROM sqlite_master i WHERE i.type = 'index' AND i.tbl_name = 'media' "
    "AND NOT EXISTS (SELECT 1 FROM sqlite_stat1 s WHERE s.idx = i.name)";

// ---- listing ----

constexpr int64_t kDefaultPerPage = 30;

// The listing of one device's records (and the fallback for users with
// very many devices); plan with a device filter: SEARCH d USING INDEX
// sqlite_autoindex_devices_1 (id=?), SEARCH m USING INDEX idx_media_list
// (device_id=? AND is_trashed=?), rows in index order (no sort).
constexpr const char* kListTail = " ORDER BY m.captured_at DESC LIMIT ? OFFSET ?";

// Which devices are the user's; SEARCH devices USING INDEX idx_devices_user
// (user_id=?). Sorted so that equal capture times across devices merge in
// the same order on every page.
constexpr const char* kUserDevices = "SELECT id FROM devices WHERE user_id = ? ORDER BY id";

// Beyond this many devices the per-device merge gives way to one statement.
constexpr size_t kMaxMergedDevices = 16;

// The count over every listing condition; plan: SEARCH d USING INDEX
// idx_devices_user (user_id=?) (or SCAN d, a handful of rows), SEARCH m
// USING [COVERING] INDEX idx_media_<x> (device_id=? AND is_trashed=? ...),
// the planner picking the composite index that matches most conditions
// (year: idx_media_yearmonth or idx_media_facets, covering).
constexpr const char* kCountMedia =
    "SELECT COUNT(*) FROM devices d CROSS JOIN media m ON m.device_id = d.id WHERE ";

// The count from the tally, for filters on user, device, liked and trashed
// only; plan: SEARCH d USING INDEX idx_devices_user (user_id=?) (or SCAN d),
// SEARCH t USING PRIMARY KEY (device_id=? AND is_trashed=? [AND is_liked=?]).
constexpr const char* kCountTally =
    "SELECT COALESCE(SUM(t.n), 0) FROM devices d CROSS JOIN media_tally t ON t.device_id = d.id "
    "WHERE d.user_id = ?";

// ---- summary ----

constexpr const char* kFrom = " FROM devices d CROSS JOIN media m ON m.device_id = d.id WHERE ";

// The grouped lists and the location count read one covering index each,
// named so that the plan holds whatever the filter and the statistics.
// The lists count per device first, in the index's own order (GROUP BY
// d.rowid and leading index columns: no sort of the records), then add the
// per-device counts up: the same groups and counts as one GROUP BY over the
// join, with only the few group rows sorted.
//   SEARCH d USING INDEX idx_devices_user (user_id=?)
//   SEARCH m USING COVERING INDEX idx_media_facets|places (device_id=? AND is_trashed=? ...)
//   USE TEMP B-TREE for the outer GROUP BY / ORDER BY only
constexpr const char* kFacetsFrom =
    " FROM devices d CROSS JOIN media m INDEXED BY idx_media_facets ON m.device_id = d.id WHERE ";
constexpr const char* kPlacesFrom =
    " FROM devices d CROSS JOIN media m INDEXED BY idx_media_places ON m.device_id = d.id WHERE ";

constexpr const char* kDatesHead = "SELECT year, month, SUM(c) FROM (SELECT m.year AS year, "
                                   "m.month AS month, COUNT(*) AS c";
constexpr const char* kDatesTail =
    " GROUP BY d.rowid, m.year, m.month) GROUP BY year, month ORDER BY year DESC, month DESC";

constexpr const char* kCitiesHead = "SELECT COALESCE(country,''), COALESCE(city,''), SUM(c) FROM "
                                    "(SELECT m.country AS country, m.city AS city, COUNT(*) AS c";
constexpr const char* kCitiesTail =
    " AND m.city != '' AND m.city IS NOT NULL GROUP BY d.rowid, m.city, m.country) "
    "GROUP BY country, city ORDER BY SUM(c) DESC";

constexpr const char* kAddressesHead =
    "SELECT COALESCE(city,''), COALESCE(address,''), SUM(c) FROM "
    "(SELECT m.city AS city, m.address AS address, COUNT(*) AS c";
constexpr const char* kAddressesTail =
    " AND m.address != '' AND m.address IS NOT NULL GROUP BY d.rowid, m.city, m.country, "
    "m.address) GROUP BY city, address ORDER BY city, SUM(c) DESC";

constexpr const char* kCount = "SELECT COUNT(*)";
constexpr const char* kLocatedTail = " AND m.latitude IS NOT NULL";

// Type counts: SEARCH m USING COVERING INDEX idx_media_type (device_id=?
// AND is_trashed=? AND media_type=?); with a liked filter SEARCH m USING
// COVERING INDEX idx_media_facets (device_id=? AND is_trashed=?).
constexpr const char* kTypeTail = " AND m.media_type = ?";

// The three overall counts, from the tally (see kCountTally).
constexpr const char* kTotal =
    "SELECT COALESCE(SUM(t.n), 0) FROM devices d CROSS JOIN media_tally t ON t.device_id = d.id "
    "WHERE d.user_id = ? AND t.is_trashed = 0";
constexpr const char* kLikedTotal =
    "SELECT COALESCE(SUM(t.n), 0) FROM devices d CROSS JOIN media_tally t ON t.device_id = d.id "
    "WHERE d.user_id = ? AND t.is_trashed = 0 AND t.is_liked = 1";
constexpr const char* kTrashedTotal =
    "SELECT COALESCE(SUM(t.n), 0) FROM devices d CROSS JOIN media_tally t ON t.device_id = d.id "
    "WHERE d.user_id = ? AND t.is_trashed = 1";

// Device counts without a type filter, from the tally (SEARCH t USING
// PRIMARY KEY (device_id=? AND is_trashed=?)); with one: SEARCH m USING
// COVERING INDEX idx_media_type (device_id=? AND is_trashed=? AND
// media_type=?), or idx_media_facets when liked is set, TEMP B-TREE FOR
// GROUP BY over the few device rows.
constexpr const char* kDevices = "SELECT m.device_id, COUNT(*)";
constexpr const char* kDevicesTail = " GROUP BY m.device_id";
constexpr const char* kDevicesTally =
    "SELECT t.device_id, SUM(t.n) FROM devices d CROSS JOIN media_tally t "
    "ON t.device_id = d.id WHERE d.user_id = ?";
constexpr const char* kDevicesTallyTail = " GROUP BY t.device_id HAVING SUM(t.n) > 0";

// (page − 1) × per page, saturating: an offset past every row reads an empty
// page, where the plain product would overflow.
int64_t pageOffset(int64_t page, int64_t per_page) {
  const int64_t pages_before = page - 1;
  if (pages_before != 0 && per_page > std::numeric_limits<int64_t>::max() / pages_before) {
    return std::numeric_limits<int64_t>::max();
  }
  return pages_before * per_page;
}

// True when the listing filter tests nothing the tally does not hold.
bool tallyCounts(const MediaFilter& f) {
  return f.MediaType.empty() && f.Year <= 0 && f.Month <= 0 && f.Day <= 0 && f.City.empty() &&
         f.Country.empty() && f.Address.empty() && !f.HasLocation;
}

// Runs a single-number statement; 0 when it fails.
int64_t countOf(Pool& pool, const std::string& sql, const std::vector<Where::Arg>& args) {
  Query q(pool, sql);
  bindAll(q, args);
  return q.Next() ? q.Int(0) : 0;
}

}  // namespace

// ---- conditions ----

void Where::add(const char* fragment) {
  if (!text.empty()) text += " AND ";
  text += fragment;
}

void Where::add(const char* fragment, Arg arg) {
  add(fragment);
  args.push_back(std::move(arg));
}

Where listWhere(const MediaFilter& f) {
  Where w;
  w.add("d.user_id = ?", f.UserID);
  if (!f.DeviceID.empty()) w.add("m.device_id = ?", f.DeviceID);
  if (!f.MediaType.empty()) w.add("m.media_type = ?", f.MediaType);
  if (f.Year > 0) w.add("m.year = ?", f.Year);
  if (f.Month > 0) w.add("m.month = ?", f.Month);
  if (f.Day > 0) w.add("m.day = ?", f.Day);
  if (!f.City.empty()) w.add("m.city = ?", f.City);
  if (!f.Country.empty()) w.add("m.country = ?", f.Country);
  if (!f.Address.empty()) w.add("m.address = ?", f.Address);
  if (f.HasLocation) w.add("m.latitude IS NOT NULL");
  if (f.Liked) w.add("m.is_liked = ?", int64_t{*f.Liked ? 1 : 0});
  w.add("m.is_trashed = ?", int64_t{f.Trashed ? 1 : 0});
  return w;
}

Where metaWhere(int level, const MediaFilter& f) {
  Where w;
  w.add("d.user_id = ?", f.UserID);
  w.add(f.Trashed ? "m.is_trashed = 1" : "m.is_trashed = 0");
  if (f.Liked && *f.Liked) w.add("m.is_liked = 1");
  if (level >= 1) {
    if (!f.MediaType.empty()) w.add("m.media_type = ?", f.MediaType);
    if (!f.DeviceID.empty()) w.add("m.device_id = ?", f.DeviceID);
  }
  if (level >= 2) {
    if (f.Year > 0) w.add("m.year = ?", f.Year);
    if (f.Month > 0) w.add("m.month = ?", f.Month);
  }
  return w;
}

void bindAll(Query& q, const std::vector<Where::Arg>& args) {
  for (const Where::Arg& a : args) std::visit([&](const auto& v) { q.Bind(v); }, a);
}

// ---- schema ----

Error initBrowse(Pool& pool) {
  for (const char* sql : kSummaryIndexes) {
    if (Error err = Query(pool, sql, false).Run()) return err;
  }

  Result<Lease> lease = pool.Acquire();
  if (lease.error) return lease.error;
  sqlite3* db = lease.value->handle();
  auto run = [&](const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK
               ? Error()
               : Error(sqlite3_errmsg(db));
  };
  auto create = [&]() -> Error {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kTallyExists, -1, &stmt, nullptr) != SQLITE_OK) {
      return Error(sqlite3_errmsg(db));
    }
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Error(sqlite3_errmsg(db));
    const bool exists = rc == SQLITE_ROW;
    for (const char* sql : kTallySchema) {
      if (Error err = run(sql)) return err;
    }
    if (!exists) return run(kTallyFill);
    return Error();
  };
  // IMMEDIATE: a second process starting at the same time waits here rather
  // than filling the tally twice.
  if (Error err = run("BEGIN IMMEDIATE")) return err;
  if (Error err = create()) {
    (void)run("ROLLBACK");
    return err;
  }
  if (Error err = run("COMMIT")) {
    (void)run("ROLLBACK");
    return err;
  }
  // Statistics only refine index choices (the plans above do not hang on
  // them), so failures here are not fatal. An empty library is left alone.
  auto scalar = [&](const char* sql) -> std::optional<int64_t> {
    sqlite3_stmt* stmt = nullptr;
    std::optional<int64_t> v;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      v = sqlite3_column_int64(stmt, 0);  // the leading row count of a stat text
    }
    sqlite3_finalize(stmt);
    return v;
  };
  const std::optional<int64_t> analysed = scalar(kStatRows);
  const std::optional<int64_t> rows = scalar(kMediaRows);
  const std::optional<int64_t> unanalysed = scalar(kUnanalysedIndexes);
  if (rows && *rows > 0 &&
      (!analysed || !unanalysed || *unanalysed > 0 || *rows > 2 * *analysed ||
       2 * *rows < *analysed)) {
    (void)run("ANALYZE");
  }
  return Error();
}

// ---- listing ----

Result<ListResult> DB::ListMedia(MediaFilter f) const {
  const Where w = listWhere(f);

  ListResult out;
  if (tallyCounts(f)) {
    std::string sql = kCountTally;
    std::vector<Where::Arg> args{f.UserID};
    if (!f.DeviceID.empty()) {
      sql += " AND t.device_id = ?";
      args.emplace_back(f.DeviceID);
    }
    if (f.Liked) {
      sql += " AND t.is_liked = ?";
      args.emplace_back(int64_t{*f.Liked ? 1 : 0});
    }
    sql += " AND t.is_trashed = ?";
    args.emplace_back(int64_t{f.Trashed ? 1 : 0});
    out.total = countOf(*db_, sql, args);
  } else {
    out.total = countOf(*db_, kCountMedia + w.text, w.args);
  }

  if (f.Page < 1) f.Page = 1;
  if (f.PerPage < 1) f.PerPage = kDefaultPerPage;
  const int64_t limit = f.PerPage;
  const int64_t offset = pageOffset(f.Page, f.PerPage);

  // Without a device filter the user's devices are read first and each
  // device's records come newest first from idx_media_list; SQLite merges
  // the ordered arms (MERGE (UNION ALL), each arm SEARCH d USING INDEX
  // sqlite_autoindex_devices_1 (id=?), SEARCH m USING INDEX idx_media_list
  // (device_id=? AND is_trashed=?)) and stops after offset + limit rows,
  // instead of sorting every record of the user. With a selective filter
  // (a year) the planner, given statistics, lets an arm read that filter's
  // index and sort its few rows instead. Equal capture times keep one order:
  // index order within a device, devices by id.
  std::vector<std::string> devices;
  const bool merge = f.DeviceID.empty();
  if (merge) {
    Query q = query(*db_, kUserDevices, f.UserID);
    while (q.Next()) devices.push_back(q.Text(0));
    if (q.error()) return {ListResult(), q.error()};
  }

  std::string sql;
  std::vector<Where::Arg> args;
  if (merge && devices.empty()) {
    return {std::move(out), Error()};
  } else if (merge && devices.size() <= kMaxMergedDevices) {
    for (const std::string& id : devices) {
      if (!sql.empty()) sql += " UNION ALL ";
      sql += mediaSelect;
      sql += " WHERE m.device_id = ? AND ";
      sql += w.text;
      args.emplace_back(id);
      args.insert(args.end(), w.args.begin(), w.args.end());
    }
    sql += " ORDER BY captured_at DESC LIMIT ? OFFSET ?";
  } else {
    sql = std::string(mediaSelect) + " WHERE " + w.text + kListTail;
    args = w.args;
  }
  args.emplace_back(limit);
  args.emplace_back(offset);

  Query q(*db_, sql);
  bindAll(q, args);
  while (q.Next()) out.items.push_back(scanMedia(q));
  // A read cut short is an error, not a shorter page.
  if (q.error()) return {ListResult(), q.error()};
  return {std::move(out), Error()};
}

// ---- summary ----

Result<MediaMeta> DB::GetMeta(MediaFilter f) const {
  const Where base = metaWhere(0, f);
  const Where typed = metaWhere(1, f);
  const Where full = metaWhere(2, f);
  MediaFilter device_free_filter;
  device_free_filter.UserID = f.UserID;
  device_free_filter.Trashed = f.Trashed;
  device_free_filter.Liked = f.Liked;
  device_free_filter.MediaType = f.MediaType;
  const Where device_free = metaWhere(1, device_free_filter);

  Pool& pool = *db_;
  MediaMeta meta;
  std::mutex mu;
  Error first_error;
  auto record = [&](const Error& err) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = err;
  };
  auto statement = [](const char* head, const char* from, const Where& w, const char* tail) {
    return std::string(head) + from + w.text + tail;
  };

  // Each group holds at most one pooled connection at a time and gives it
  // back before it asks for the next, so any number of concurrent summaries
  // and listings share the pool without deadlock.
  auto dates = [&] {
    // Years in order of first appearance, months in row order.
    std::vector<YearMeta> years;
    std::map<int64_t, size_t> seen;
    Query q(pool, statement(kDatesHead, kFacetsFrom, typed, kDatesTail));
    bindAll(q, typed.args);
    while (q.Next()) {
      const int64_t year = q.Int(0);
      auto [it, added] = seen.try_emplace(year, years.size());
      if (added) years.push_back(YearMeta{year, 0, {}});
      YearMeta& y = years[it->second];
      y.Months.push_back(MonthMeta{q.Int(1), q.Int(2)});
      y.Count += q.Int(2);
    }
    if (q.error()) return record(q.error());
    std::lock_guard lock(mu);
    meta.Years = std::move(years);
  };
  auto cities = [&] {
    std::vector<CityMeta> rows;
    Query q(pool, statement(kCitiesHead, kPlacesFrom, full, kCitiesTail));
    bindAll(q, full.args);
    while (q.Next()) rows.push_back(CityMeta{q.Text(0), q.Text(1), q.Int(2)});
    if (q.error()) return record(q.error());
    std::lock_guard lock(mu);
    meta.Cities = std::move(rows);
  };
  auto addresses = [&] {
    std::vector<AddressMeta> rows;
    Query q(pool, statement(kAddressesHead, kPlacesFrom, full, kAddressesTail));
    bindAll(q, full.args);
    while (q.Next()) rows.push_back(AddressMeta{q.Text(0), q.Text(1), q.Int(2)});
    if (q.error()) return record(q.error());
    std::lock_guard lock(mu);
    meta.Addresses = std::move(rows);
  };
  auto counts = [&] {
    const std::vector<Where::Arg> user{f.UserID};
    const int64_t located = countOf(pool, statement(kCount, kFacetsFrom, full, kLocatedTail), full.args);
    const int64_t total = countOf(pool, kTotal, user);
    const int64_t liked = countOf(pool, kLikedTotal, user);
    const int64_t trashed = countOf(pool, kTrashedTotal, user);
    std::lock_guard lock(mu);
    meta.LocationCount = located;
    meta.Total = total;
    meta.LikedCount = liked;
    meta.TrashedCount = trashed;
  };
  auto types = [&] {
    // With a liked filter idx_media_type would leave the like mark to row
    // lookups; facets holds both.
    const bool liked = f.Liked && *f.Liked;
    const std::string sql = statement(kCount, liked ? kFacetsFrom : kFrom, base, kTypeTail);
    int64_t n[3] = {0, 0, 0};
    const char* kinds[3] = {"photo", "video", "live_photo"};
    for (int i = 0; i < 3; ++i) {
      std::vector<Where::Arg> args = base.args;
      args.emplace_back(kinds[i]);
      n[i] = countOf(pool, sql, args);
    }
    std::lock_guard lock(mu);
    meta.PhotoCount = n[0];
    meta.VideoCount = n[1];
    meta.LivePhotoCount = n[2];
  };
  auto device_counts = [&] {
    std::vector<DeviceCount> rows;
    std::string sql;
    std::vector<Where::Arg> args;
    if (f.MediaType.empty()) {
      sql = kDevicesTally;
      sql += f.Trashed ? " AND t.is_trashed = 1" : " AND t.is_trashed = 0";
      if (f.Liked && *f.Liked) sql += " AND t.is_liked = 1";
      sql += kDevicesTallyTail;
      args.emplace_back(f.UserID);
    } else {
      const bool liked = f.Liked && *f.Liked;
      sql = statement(kDevices, liked ? kFacetsFrom : kFrom, device_free, kDevicesTail);
      args = device_free.args;
    }
    Query q(pool, sql);
    bindAll(q, args);
    while (q.Next()) rows.push_back(DeviceCount{q.Text(0), q.Int(1)});
    // Unreported; a list cut short would be wrong, so it reads as none.
    if (q.error()) return;
    std::lock_guard lock(mu);
    meta.DeviceCounts = std::move(rows);
  };

  std::vector<std::thread> running;
  auto start = [&](auto& group) {
    try {
      running.emplace_back(group);
    } catch (const std::exception&) {
      group();  // no thread to be had: run it here rather than lose it
    }
  };
  start(dates);
  start(cities);
  start(addresses);
  start(counts);
  start(types);
  start(device_counts);
  for (std::thread& t : running) t.join();

  if (first_error) return {MediaMeta(), first_error};
  return {std::move(meta), Error()};
}

// ---- JSON ----

void to_json(nlohmann::ordered_json& j, const MonthMeta& m) {
  j = nlohmann::ordered_json::object();
  j["month"] = m.Month;
  j["count"] = m.Count;
}

void to_json(nlohmann::ordered_json& j, const YearMeta& y) {
  j = nlohmann::ordered_json::object();
  j["year"] = y.Year;
  j["count"] = y.Count;
  j["months"] = y.Months;
}

void to_json(nlohmann::ordered_json& j, const CityMeta& c) {
  j = nlohmann::ordered_json::object();
  j["country"] = c.Country;
  j["city"] = c.City;
  j["count"] = c.Count;
}

void to_json(nlohmann::ordered_json& j, const AddressMeta& a) {
  j = nlohmann::ordered_json::object();
  j["city"] = a.City;
  j["address"] = a.Address;
  j["count"] = a.Count;
}

void to_json(nlohmann::ordered_json& j, const DeviceCount& d) {
  j = nlohmann::ordered_json::object();
  j["device_id"] = d.DeviceID;
  j["count"] = d.Count;
}

void to_json(nlohmann::ordered_json& j, const MediaMeta& m) {
  // Clients tell "no places" from an empty year list by these nulls.
  auto list_or_null = [](const auto& v) {
    return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
  };
  j = nlohmann::ordered_json::object();
  j["years"] = nlohmann::ordered_json(m.Years);  // [] when empty
  j["cities"] = list_or_null(m.Cities);
  j["addresses"] = list_or_null(m.Addresses);
  j["total"] = m.Total;
  j["liked_count"] = m.LikedCount;
  j["trashed_count"] = m.TrashedCount;
  j["photo_count"] = m.PhotoCount;
  j["video_count"] = m.VideoCount;
  j["live_photo_count"] = m.LivePhotoCount;
  j["location_count"] = m.LocationCount;
  j["device_counts"] = list_or_null(m.DeviceCounts);
}

}  // namespace kestrum::db
