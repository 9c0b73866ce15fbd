// The library summary (GetMeta) as named steps, with the SQLite store's
// answers, and the count of every record.

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/conditions.h"
#include "db/listing_marks.h"
#include "db/side_by_side.h"
#include "db/rows.h"
#include "db/postgres/pg.h"
#include "db/postgres/browse.h"
#include "db/postgres/store.h"

namespace kestrum::db {

using namespace pgbrowse;  // NOLINT: this engine's Where and its helpers

namespace {

// What the summary's steps share: the pool, the filter, and the answer with
// the first failure that fails it. The steps run side by side, each on a
// connection of its own, and write into the answer under one lock.
struct Summary {
  pg::Pool& pool;
  const MediaFilter& f;
  std::mutex mu;
  MediaMeta meta;
  Error first_error;

  void failed(const Error& err) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = err;
  }
  bool likedOnly() const { return f.Liked && *f.Liked; }
};

// The years and their months (see YearsInOrder).
constexpr const char* kDatesHead = "SELECT t.year, t.month, SUM(t.n)";
constexpr const char* kDatesTail = " GROUP BY t.year, t.month HAVING SUM(t.n) > 0 ORDER BY t.year DESC, t.month DESC";

void summaryDates(Summary& s) {
  const Where on = metaWhere(1, s.f, kOnTally);
  pg::Query q(s.pool, kDatesHead + std::string(kFacetsFrom) + on.text + kDatesTail);
  bindAll(q, on.args);
  YearsInOrder years;
  while (q.Next()) years.Add(q.Int(0), q.Int(1), q.Int(2));
  if (q.error()) return s.failed(q.error());
  std::lock_guard lock(s.mu);
  s.meta.Years = years.Take();
}

// Cities and addresses come from their tallies unless a type or a month is
// asked for (the tallies hold neither); then from the records, planned for
// the values asked for.
bool placesFromTally(const MediaFilter& f) { return f.Month <= 0 && f.MediaType.empty(); }

// The scope of the places' tallies: the user's devices as a list the
// tally's key range is read with (a join let the planner scan a whole
// per-year tally), the trash mark, the device and the year.
Where placesWhere(const MediaFilter& f) {
  Where w;
  w.add("t.device_id = ANY(ARRAY(SELECT id FROM devices WHERE user_id = ?))", f.UserID);
  w.add(f.Trashed ? "t.is_trashed = 1" : "t.is_trashed = 0");
  if (!f.DeviceID.empty()) w.add("t.device_id = ?", f.DeviceID);
  if (f.Year > 0) w.add("t.year = ?", f.Year);
  return w;
}

// Most records first; equal counts by country, then city (NULL first).
// Summed as integers: a bigint sum is a numeric, slower to add up, compare
// and sort over thousands of places (one place's count fits). The liked
// count is the tally's liked column.
constexpr const char* kCitiesTally[2][2] = {
    {"SELECT COALESCE(t.country, ''), COALESCE(t.city, ''), SUM(t.n::integer) FROM media_tally_cities t WHERE ",
     " AND t.city <> '' AND t.city IS NOT NULL GROUP BY t.country, t.city HAVING SUM(t.n::integer) > 0 "
     "ORDER BY SUM(t.n::integer) DESC, t.country NULLS FIRST, t.city NULLS FIRST"},
    {"SELECT COALESCE(t.country, ''), COALESCE(t.city, ''), SUM(t.liked::integer) FROM media_tally_cities t WHERE ",
     " AND t.city <> '' AND t.city IS NOT NULL GROUP BY t.country, t.city HAVING SUM(t.liked::integer) > 0 "
     "ORDER BY SUM(t.liked::integer) DESC, t.country NULLS FIRST, t.city NULLS FIRST"}};
constexpr const char* kCitiesHead = "SELECT COALESCE(m.country, ''), COALESCE(m.city, ''), COUNT(*)";
constexpr const char* kCitiesTail =
    " AND m.city <> '' AND m.city IS NOT NULL GROUP BY m.country, m.city "
    "ORDER BY COUNT(*) DESC, m.country NULLS FIRST, m.city NULLS FIRST";

void summaryCities(Summary& s) {
  const bool from_tally = placesFromTally(s.f);
  const Where w = from_tally ? placesWhere(s.f) : metaWhere(2, s.f);
  const auto& tally = kCitiesTally[s.likedOnly() ? 1 : 0];
  pg::Query q(s.pool, from_tally ? tally[0] + w.text + tally[1] : kCitiesHead + std::string(kFrom) + w.text + kCitiesTail);
  if (!from_tally) q.PlanForValues();
  bindAll(q, w.args);
  std::vector<CityMeta> rows;
  while (q.Next()) rows.push_back(CityMeta{q.Text(0), q.Text(1), q.Int(2)});
  if (q.error()) return s.failed(q.error());
  std::lock_guard lock(s.mu);
  s.meta.Cities = std::move(rows);
}

// Addresses by city (NULL first), most records first, equal counts by
// address from the last. From the tallies, the places come unordered and
// are sorted here: thousands of them, which PostgreSQL sorted several times
// slower than it grouped them. All the user's devices read one row per
// place in the user's tally [liked][by year]; one device its own tally.
constexpr const char* kUserAddresses[2][2] = {
    {"SELECT t.city IS NULL, COALESCE(t.city, ''), COALESCE(t.address, ''), t.n "
     "FROM media_tally_user_addresses t WHERE ",
     "SELECT t.city IS NULL, COALESCE(t.city, ''), COALESCE(t.address, ''), t.n "
     "FROM media_tally_user_addresses_year t WHERE "},
    {"SELECT t.city IS NULL, COALESCE(t.city, ''), COALESCE(t.address, ''), t.liked "
     "FROM media_tally_user_addresses t WHERE ",
     "SELECT t.city IS NULL, COALESCE(t.city, ''), COALESCE(t.address, ''), t.liked "
     "FROM media_tally_user_addresses_year t WHERE "}};
constexpr const char* kUserAddressesTail[2] = {" AND t.address <> '' AND t.address IS NOT NULL AND t.n > 0",
                                               " AND t.address <> '' AND t.address IS NOT NULL AND t.liked > 0"};
constexpr const char* kDeviceAddresses[2][2] = {
    {"SELECT t.city IS NULL, COALESCE(t.city, ''), COALESCE(t.address, ''), SUM(t.n::integer) "
     "FROM media_tally_addresses t WHERE ",
     "SELECT t.city IS NULL, COALESCE(t.city, ''), COALESCE(t.address, ''), SUM(t.n::integer) "
     "FROM media_tally_addresses_year t WHERE "},
    {"SELECT t.city IS NULL, COALESCE(t.city, ''), COALESCE(t.address, ''), SUM(t.liked::integer) "
     "FROM media_tally_addresses t WHERE ",
     "SELECT t.city IS NULL, COALESCE(t.city, ''), COALESCE(t.address, ''), SUM(t.liked::integer) "
     "FROM media_tally_addresses_year t WHERE "}};
constexpr const char* kDeviceAddressesTail[2] = {
    " AND t.address <> '' AND t.address IS NOT NULL GROUP BY t.city, t.address HAVING SUM(t.n::integer) > 0",
    " AND t.address <> '' AND t.address IS NOT NULL GROUP BY t.city, t.address HAVING SUM(t.liked::integer) > 0"};
constexpr const char* kAddressesHead = "SELECT m.city IS NULL, COALESCE(m.city, ''), COALESCE(m.address, ''), COUNT(*)";
constexpr const char* kAddressesTail =
    " AND m.address <> '' AND m.address IS NOT NULL GROUP BY m.city, m.address "
    "ORDER BY m.city NULLS FIRST, COUNT(*) DESC, m.address DESC";

void summaryAddresses(Summary& s) {
  const MediaFilter& f = s.f;
  const bool from_tally = placesFromTally(f);
  const int liked = s.likedOnly() ? 1 : 0, by_year = f.Year > 0 ? 1 : 0;
  std::string sql;
  Where w;
  if (from_tally && f.DeviceID.empty()) {
    w.add("t.user_id = ?", f.UserID);
    w.add(f.Trashed ? "t.is_trashed = 1" : "t.is_trashed = 0");
    if (by_year) w.add("t.year = ?", f.Year);
    sql = kUserAddresses[liked][by_year] + w.text + kUserAddressesTail[liked];
  } else if (from_tally) {
    w = placesWhere(f);
    sql = kDeviceAddresses[liked][by_year] + w.text + kDeviceAddressesTail[liked];
  } else {
    w = metaWhere(2, f);
    sql = kAddressesHead + std::string(kFrom) + w.text + kAddressesTail;
  }
  pg::Query q(s.pool, sql);
  if (!from_tally) q.PlanForValues();
  bindAll(q, w.args);
  struct Place {
    bool no_city;  // a NULL city, apart from ""
    AddressMeta row;
  };
  std::vector<Place> read;
  while (q.Next()) read.push_back(Place{q.TextView(0) == "t", {q.Text(1), q.Text(2), q.Int(3)}});
  if (q.error()) return s.failed(q.error());
  if (from_tally) {
    // Texts by their bytes, as COLLATE "C" orders them.
    std::sort(read.begin(), read.end(), [](const Place& a, const Place& b) {
      if (a.no_city != b.no_city) return a.no_city;
      if (int c = a.row.City.compare(b.row.City); c != 0) return c < 0;
      if (a.row.Count != b.row.Count) return a.row.Count > b.row.Count;
      return a.row.Address.compare(b.row.Address) > 0;
    });
  }
  std::vector<AddressMeta> rows;
  rows.reserve(read.size());
  for (Place& p : read) rows.push_back(std::move(p.row));
  std::lock_guard lock(s.mu);
  s.meta.Addresses = std::move(rows);
}

// Located records in the full scope; the three overall counts in one read
// of the user's tally rows. Unreported failures: a failed count reads 0.
constexpr const char* kLocated = "SELECT COALESCE(SUM(t.located), 0)";
constexpr const char* kOverall =
    "SELECT COALESCE(SUM(t.n) FILTER (WHERE t.is_trashed = 0), 0), "
    "COALESCE(SUM(t.n) FILTER (WHERE t.is_trashed = 0 AND t.is_liked = 1), 0), "
    "COALESCE(SUM(t.n) FILTER (WHERE t.is_trashed = 1), 0)"
    " FROM devices d JOIN media_tally t ON t.device_id = d.id WHERE d.user_id = $1";

void summaryCounts(Summary& s) {
  const Where full = metaWhere(2, s.f, kOnTally);
  const int64_t located = countOf(s.pool, kLocated + std::string(kFacetsFrom) + full.text, full.args);
  pg::Query q(s.pool, kOverall);
  q.Bind(s.f.UserID);
  int64_t total = 0, liked = 0, trashed = 0;
  if (q.Next()) {
    total = q.Int(0);
    liked = q.Int(1);
    trashed = q.Int(2);
  }
  std::lock_guard lock(s.mu);
  s.meta.LocationCount = located;
  s.meta.Total = total;
  s.meta.LikedCount = liked;
  s.meta.TrashedCount = trashed;
}

// The three type counts in the base scope.
constexpr const char* kTypesHead = "SELECT t.media_type, SUM(t.n)";
constexpr const char* kTypesTail = " AND t.media_type IN ('photo', 'video', 'live_photo') GROUP BY t.media_type";

void summaryTypes(Summary& s) {
  const Where on = metaWhere(0, s.f, kOnTally);
  pg::Query q(s.pool, kTypesHead + std::string(kFacetsFrom) + on.text + kTypesTail);
  bindAll(q, on.args);
  int64_t n[3] = {0, 0, 0};
  while (q.Next()) {
    const std::string type = q.Text(0);
    n[type == "photo" ? 0 : type == "video" ? 1 : 2] = q.Int(1);
  }
  // Unreported, as a failed count reads 0.
  if (q.error()) return;
  std::lock_guard lock(s.mu);
  s.meta.PhotoCount = n[0];
  s.meta.VideoCount = n[1];
  s.meta.LivePhotoCount = n[2];
}

// Every device's count in the scope without device, year and month.
constexpr const char* kDevicesHead = "SELECT t.device_id, SUM(t.n)";
constexpr const char* kDevicesTail = " GROUP BY t.device_id HAVING SUM(t.n) > 0 ORDER BY t.device_id";

void summaryDevices(Summary& s) {
  MediaFilter scope;
  scope.UserID = s.f.UserID;
  scope.Trashed = s.f.Trashed;
  scope.Liked = s.f.Liked;
  scope.MediaType = s.f.MediaType;
  const Where on = metaWhere(1, scope, kOnTally);
  pg::Query q(s.pool, kDevicesHead + std::string(kFacetsFrom) + on.text + kDevicesTail);
  bindAll(q, on.args);
  std::vector<DeviceCount> rows;
  while (q.Next()) rows.push_back(DeviceCount{q.Text(0), q.Int(1)});
  // Unreported; a list cut short would be wrong, so it reads as none.
  if (q.error()) return;
  std::lock_guard lock(s.mu);
  s.meta.DeviceCounts = std::move(rows);
}

}  // namespace

Result<MediaMeta> PostgresDB::GetMeta(MediaFilter f) const {
  Summary s{*db_, f, {}, {}, {}};
  // The three largest groups on threads of their own, the small reads here.
  RunSideBySide({[&] { summaryCities(s); }, [&] { summaryAddresses(s); }, [&] { summaryDates(s); }},
                {[&] { summaryCounts(s); }, [&] { summaryTypes(s); }, [&] { summaryDevices(s); }});
  if (s.first_error) return {MediaMeta(), s.first_error};
  return {std::move(s.meta), Error()};
}

Result<int64_t> PostgresDB::CountMediaRecords() const {
  pg::Query q(*db_, "SELECT COALESCE(SUM(n), 0) FROM media_tally");
  const int64_t n = q.Next() ? q.Int(0) : 0;
  return {n, q.error()};
}

}  // namespace kestrum::db
