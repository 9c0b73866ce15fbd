// The library summary (GetMeta) as named steps, and the count of every
// record.


#include <algorithm>
#include <atomic>
#include <compare>
#include <iterator>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "db/listing_marks.h"
#include "db/side_by_side.h"
#include "db/sqlite/browse.h"
#include "db/sqlite/store.h"
#include "db/rows.h"


namespace kestrum::db {
namespace {


// The summary reads tallies (see initBrowse) joined to the user's devices;
// every plan is
//   SEARCH d USING INDEX idx_devices_user (user_id=?)
//   SEARCH t USING PRIMARY KEY (device_id=? AND is_trashed=? [AND ...])
//   USE TEMP B-TREE FOR GROUP BY / ORDER BY over the few group rows
// reading at most a few thousand small rows per device, whatever the
// filter. The conditions are the summary's own (metaWhere), read on the
// tally's columns of the same names.
constexpr const char* kFacetsFrom =
    " FROM devices d CROSS JOIN media_tally_facets t ON t.device_id = d.id WHERE ";
constexpr const char* kCitiesFrom =
    " FROM devices d CROSS JOIN media_tally_cities t ON t.device_id = d.id WHERE ";

constexpr const char* kDatesHead = "SELECT t.year, t.month, SUM(t.n)";
constexpr const char* kDatesTail =
    " GROUP BY t.year, t.month HAVING SUM(t.n) > 0 ORDER BY t.year DESC, t.month DESC";

// Cities: most records first; equal counts in (country, city) order, NULL
// (0 in the tally) before every text. Addresses: by city (NULL first), then
// most records first, equal counts by address from the last. Both are the
// orders in which the grouped statements over the records yield their ties
// (pinned by the browsing answers' test), written out so that they no
// longer hang on the sorter. The liked count the liked column of the
// tally, everything else its records.
constexpr const char* kCitiesTallyHead =
    "SELECT IIF(t.country = 0, '', t.country), IIF(t.city = 0, '', t.city), SUM(t.n)";
constexpr const char* kCitiesTallyTail =
    " AND t.city != '' AND t.city != 0 GROUP BY t.country, t.city HAVING SUM(t.n) > 0 "
    "ORDER BY SUM(t.n) DESC, t.country, t.city";
constexpr const char* kLikedCitiesTallyHead =
    "SELECT IIF(t.country = 0, '', t.country), IIF(t.city = 0, '', t.city), SUM(t.liked)";
constexpr const char* kLikedCitiesTallyTail =
    " AND t.city != '' AND t.city != 0 GROUP BY t.country, t.city HAVING SUM(t.liked) > 0 "
    "ORDER BY SUM(t.liked) DESC, t.country, t.city";

// With a type or a month, from the records: per device first, in index
// order (GROUP BY d.rowid and leading columns), then the per-device counts
// added up; the planner reads idx_media_yearmonth (device_id=? AND
// is_trashed=? AND year=? AND month=?) or idx_media_type (device_id=? AND
// is_trashed=? AND media_type=?) and the rows they point to.
// With a month, from the records: per device first, in index order (GROUP
// BY d.rowid and leading columns), then the per-device counts added up; the
// planner reads idx_media_yearmonth (device_id=? AND is_trashed=? AND
// year=? AND month=?), or the device's whole range for a month alone.
constexpr const char* kFrom = " FROM devices d CROSS JOIN media m ON m.device_id = d.id WHERE ";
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

constexpr const char* kLocated = "SELECT COALESCE(SUM(t.located), 0)";

// The three type counts in one read of the base scope.
constexpr const char* kTypesHead = "SELECT t.media_type, SUM(t.n)";
constexpr const char* kTypesTail =
    " AND t.media_type IN ('photo', 'video', 'live_photo') GROUP BY t.media_type";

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

// Device counts without a type filter, from media_tally (SEARCH t USING
// PRIMARY KEY (device_id=? AND is_trashed=?)); with one, from the facets
// tally. Both in device id order (GROUP BY), as before.
constexpr const char* kDevices = "SELECT t.device_id, SUM(t.n)";
constexpr const char* kDevicesTally =
    "SELECT t.device_id, SUM(t.n) FROM devices d CROSS JOIN media_tally t "
    "ON t.device_id = d.id WHERE d.user_id = ?";
constexpr const char* kDevicesTallyTail =
    " GROUP BY t.device_id HAVING SUM(t.n) > 0 ORDER BY t.device_id";

// The address list from its tally without a grouped statement: each
// device's rows come in key order (SEARCH t USING PRIMARY KEY (device_id=?
// AND is_trashed=? [AND year=?])), and the devices' counts are added up and
// ordered here, which the profile showed to take a fraction of SQLite's two
// temporary B-trees (GROUP BY, then ORDER BY) over tens of thousands of rows.
// The order is the grouped statement's: by city (the NULL marker 0 before
// every text, texts by their bytes), most records first, equal counts by
// address from the last.
constexpr const char* kAddressRows =
    "SELECT t.city = 0, t.city, t.address = 0, t.address, t.n, t.liked "
    "FROM media_tally_addresses t WHERE t.device_id = ? AND t.is_trashed = ? "
    "AND t.address != '' AND t.address != 0";
constexpr const char* kAddressRowsYear =
    "SELECT t.city = 0, t.city, t.address = 0, t.address, t.n, t.liked "
    "FROM media_tally_addresses_year t WHERE t.device_id = ? AND t.is_trashed = ? "
    "AND t.address != '' AND t.address != 0 AND t.year = ?";

// One device's address rows, read into one text buffer: each row holds
// where its city and address lie in it (kNoPlace for the marker of a NULL
// place, which sorts before every text).
constexpr uint32_t kNoPlace = UINT32_MAX;
struct DeviceAddresses {
  struct Row {
    uint32_t city, city_len, address, address_len;
    int64_t n;
  };
  std::string text;
  std::vector<Row> rows;

  std::optional<std::string_view> city(const Row& r) const {
    if (r.city == kNoPlace) return std::nullopt;
    return std::string_view(text).substr(r.city, r.city_len);
  }
  std::optional<std::string_view> address(const Row& r) const {
    if (r.address == kNoPlace) return std::nullopt;
    return std::string_view(text).substr(r.address, r.address_len);
  }
  // The order of the tally's key: (city, address), no place first, texts
  // by their bytes.
  bool before(const Row& a, const DeviceAddresses& other, const Row& b) const {
    return std::pair(city(a), address(a)) < std::pair(other.city(b), other.address(b));
  }
};

// Devices whose address rows are read at the same time.
constexpr size_t kAddressReaders = 4;

// One device's address rows, in the tally's key order (sorted here when
// some other tool stored a place as a blob and they are not).
Error readDeviceAddresses(Pool& pool, const MediaFilter& f, const std::string& device, DeviceAddresses& dev) {
  const bool liked = f.Liked && *f.Liked;
  Query q(pool, f.Year > 0 ? kAddressRowsYear : kAddressRows);
  q.Bind(device).Bind(int64_t{f.Trashed ? 1 : 0});
  if (f.Year > 0) q.Bind(f.Year);
  while (q.Next()) {
    DeviceAddresses::Row r{kNoPlace, 0, kNoPlace, 0, q.Int(liked ? 5 : 4)};
    if (q.Int(0) != 1) {
      const std::string_view city = q.TextView(1);
      r.city = static_cast<uint32_t>(dev.text.size());
      r.city_len = static_cast<uint32_t>(city.size());
      dev.text.append(city);
    }
    if (q.Int(2) != 1) {
      const std::string_view address = q.TextView(3);
      r.address = static_cast<uint32_t>(dev.text.size());
      r.address_len = static_cast<uint32_t>(address.size());
      dev.text.append(address);
    }
    dev.rows.push_back(r);
  }
  if (q.error()) return q.error();
  auto in_order = [&dev](const DeviceAddresses::Row& a, const DeviceAddresses::Row& b) {
    return dev.before(a, dev, b);
  };
  if (!std::is_sorted(dev.rows.begin(), dev.rows.end(), in_order)) std::sort(dev.rows.begin(), dev.rows.end(), in_order);
  return Error();
}

// A place of the merge: where its texts lie, and its count over every
// device.
struct MergedPlace {
  uint32_t device, row;
  int64_t n;
};

// The merge in one pass: the smallest place among the devices' next rows,
// with its counts added up over every row of that place; kept when above 0.
// The places come out by city, then address.
std::vector<MergedPlace> mergePlaces(const std::vector<DeviceAddresses>& per) {
  std::vector<MergedPlace> places;
  std::vector<size_t> at(per.size(), 0);
  for (;;) {
    size_t least = per.size();
    for (size_t d = 0; d < per.size(); ++d) {
      if (at[d] == per[d].rows.size()) continue;
      if (least == per.size() || per[d].before(per[d].rows[at[d]], per[least], per[least].rows[at[least]])) {
        least = d;
      }
    }
    if (least == per.size()) break;
    const DeviceAddresses& ld = per[least];
    const DeviceAddresses::Row& lr = ld.rows[at[least]];
    const auto device = static_cast<uint32_t>(least), row = static_cast<uint32_t>(at[least]);
    int64_t n = 0;
    for (size_t d = 0; d < per.size(); ++d) {
      while (at[d] < per[d].rows.size() && !ld.before(lr, per[d], per[d].rows[at[d]]) &&
             !per[d].before(per[d].rows[at[d]], ld, lr)) {
        n += per[d].rows[at[d]].n;
        ++at[d];
      }
    }
    if (n > 0) places.push_back(MergedPlace{device, row, n});
  }
  return places;
}

// The address list from its tally without a grouped statement (see
// kAddressRows). Each device's rows arrive in the order of (city, address)
// that the list is grouped by, so the devices are merged in one pass instead
// of sorting all rows (a million-record library has tens of thousands), and
// no string is made per row. Devices are read side by side, each reader
// holding one pooled connection at a time.
Result<std::vector<AddressMeta>> addressesFromTally(Pool& pool, const MediaFilter& f) {
  auto listed = userDevices(pool, f);
  if (listed.error) return {{}, listed.error};
  const std::vector<std::string>& devices = listed.value;
  std::vector<DeviceAddresses> per(devices.size());
  std::vector<Error> errors(devices.size());
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t d; (d = next.fetch_add(1)) < devices.size();) errors[d] = readDeviceAddresses(pool, f, devices[d], per[d]);
  };
  const size_t extra = std::min(devices.size(), kAddressReaders);
  RunSideBySide(std::vector<std::function<void()>>(extra > 0 ? extra - 1 : 0, reader), {reader});
  for (const Error& err : errors) {
    if (err) return {{}, err};
  }

  std::vector<MergedPlace> places = mergePlaces(per);
  auto city = [&per](const MergedPlace& p) { return per[p.device].city(per[p.device].rows[p.row]); };
  auto address = [&per](const MergedPlace& p) { return per[p.device].address(per[p.device].rows[p.row]); };
  // Already by city; within each city most records first, equal counts by
  // address from the last.
  for (size_t i = 0; i < places.size();) {
    size_t j = i + 1;
    while (j < places.size() && city(places[j]) == city(places[i])) ++j;
    std::sort(places.begin() + static_cast<std::ptrdiff_t>(i), places.begin() + static_cast<std::ptrdiff_t>(j),
              [&address](const MergedPlace& a, const MergedPlace& b) {
                if (a.n != b.n) return a.n > b.n;
                return address(a) > address(b);
              });
    i = j;
  }
  std::vector<AddressMeta> out;
  out.reserve(places.size());
  for (const MergedPlace& p : places) {
    out.push_back(AddressMeta{std::string(city(p).value_or(std::string_view())),
                              std::string(address(p).value_or(std::string_view())), p.n});
  }
  return {std::move(out), Error()};
}
}  // namespace


namespace {

// What the summary's steps share: the pool, the filter, and the answer
// with the first failure that fails it. Each step holds at most one pooled
// connection at a time and gives it back before it asks for the next, so
// any number of concurrent summaries and listings share the pool without
// deadlock.
struct Summary {
  Pool& pool;
  const MediaFilter& f;
  std::mutex mu;
  MediaMeta meta;
  Error first_error;

  void failed(const Error& err) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = err;
  }
};

std::string statement(const char* head, const char* from, const Where& w, const char* tail) {
  return std::string(head) + from + w.text + tail;
}

// The summary's scope on a tally's columns, which bear the records' names:
// level 0 user, trash and liked marks; 1 also type and device; 2 also year
// and month.
Where tallyWhere(int level, const MediaFilter& f) { return metaWhere(level, f, kOnTally); }

// The years and their months (see YearsInOrder).
void summaryDates(Summary& s) {
  const Where w = tallyWhere(1, s.f);
  Query q(s.pool, statement(kDatesHead, kFacetsFrom, w, kDatesTail));
  bindAll(q, w.args);
  YearsInOrder years;
  while (q.Next()) years.Add(q.Int(0), q.Int(1), q.Int(2));
  if (q.error()) return s.failed(q.error());
  std::lock_guard lock(s.mu);
  s.meta.Years = years.Take();
}

// Cities and addresses come from their tallies unless a type or a month is
// asked for (the tallies hold neither); then from the records.
bool placesFromTally(const MediaFilter& f) { return f.Month <= 0 && f.MediaType.empty(); }

void summaryCities(Summary& s) {
  std::vector<CityMeta> rows;
  const bool liked = s.f.Liked && *s.f.Liked;
  // The liked count is the tally's own column: the condition leaves it out.
  MediaFilter scope = s.f;
  scope.Liked.reset();
  scope.MediaType.clear();
  const Where tally = tallyWhere(2, scope);
  const Where records = metaWhere(2, s.f);
  const bool from_tally = placesFromTally(s.f);
  Query q(s.pool, from_tally ? statement(liked ? kLikedCitiesTallyHead : kCitiesTallyHead, kCitiesFrom, tally,
                                         liked ? kLikedCitiesTallyTail : kCitiesTallyTail)
                             : statement(kCitiesHead, kFrom, records, kCitiesTail));
  bindAll(q, from_tally ? tally.args : records.args);
  while (q.Next()) rows.push_back(CityMeta{q.Text(0), q.Text(1), q.Int(2)});
  if (q.error()) return s.failed(q.error());
  std::lock_guard lock(s.mu);
  s.meta.Cities = std::move(rows);
}

void summaryAddresses(Summary& s) {
  if (placesFromTally(s.f)) {
    Result<std::vector<AddressMeta>> got = addressesFromTally(s.pool, s.f);
    if (got.error) return s.failed(got.error);
    std::lock_guard lock(s.mu);
    s.meta.Addresses = std::move(got.value);
    return;
  }
  const Where w = metaWhere(2, s.f);
  std::vector<AddressMeta> rows;
  Query q(s.pool, statement(kAddressesHead, kFrom, w, kAddressesTail));
  bindAll(q, w.args);
  while (q.Next()) rows.push_back(AddressMeta{q.Text(0), q.Text(1), q.Int(2)});
  if (q.error()) return s.failed(q.error());
  std::lock_guard lock(s.mu);
  s.meta.Addresses = std::move(rows);
}

// Located records in the full scope, and the user's overall counts.
// Unreported failures: a failed count reads 0.
void summaryCounts(Summary& s) {
  const Where full = tallyWhere(2, s.f);
  const std::vector<Where::Arg> user{s.f.UserID};
  const int64_t located = countOf(s.pool, statement(kLocated, kFacetsFrom, full, ""), full.args);
  const int64_t total = countOf(s.pool, kTotal, user);
  const int64_t liked = countOf(s.pool, kLikedTotal, user);
  const int64_t trashed = countOf(s.pool, kTrashedTotal, user);
  std::lock_guard lock(s.mu);
  s.meta.LocationCount = located;
  s.meta.Total = total;
  s.meta.LikedCount = liked;
  s.meta.TrashedCount = trashed;
}

// The three type counts in the base scope.
void summaryTypes(Summary& s) {
  const Where base = tallyWhere(0, s.f);
  int64_t n[3] = {0, 0, 0};
  Query q(s.pool, statement(kTypesHead, kFacetsFrom, base, kTypesTail));
  bindAll(q, base.args);
  while (q.Next()) {
    const std::string type = q.Text(0);
    const int i = type == "photo" ? 0 : type == "video" ? 1 : 2;
    n[i] = q.Int(1);
  }
  // Unreported, as a failed count reads 0; a cut-short read likewise.
  if (q.error()) n[0] = n[1] = n[2] = 0;
  std::lock_guard lock(s.mu);
  s.meta.PhotoCount = n[0];
  s.meta.VideoCount = n[1];
  s.meta.LivePhotoCount = n[2];
}

// Every device's count in the scope without device, year and month.
void summaryDevices(Summary& s) {
  std::vector<DeviceCount> rows;
  std::string sql;
  std::vector<Where::Arg> args;
  if (s.f.MediaType.empty()) {
    sql = kDevicesTally;
    sql += s.f.Trashed ? " AND t.is_trashed = 1" : " AND t.is_trashed = 0";
    if (s.f.Liked && *s.f.Liked) sql += " AND t.is_liked = 1";
    sql += kDevicesTallyTail;
    args.emplace_back(s.f.UserID);
  } else {
    MediaFilter scope;
    scope.UserID = s.f.UserID;
    scope.Trashed = s.f.Trashed;
    scope.Liked = s.f.Liked;
    scope.MediaType = s.f.MediaType;
    const Where w = tallyWhere(1, scope);
    sql = statement(kDevices, kFacetsFrom, w, kDevicesTallyTail);
    args = w.args;
  }
  Query q(s.pool, sql);
  bindAll(q, args);
  while (q.Next()) rows.push_back(DeviceCount{q.Text(0), q.Int(1)});
  // Unreported; a list cut short would be wrong, so it reads as none.
  if (q.error()) return;
  std::lock_guard lock(s.mu);
  s.meta.DeviceCounts = std::move(rows);
}

}  // namespace

Result<MediaMeta> SQLiteDB::GetMeta(MediaFilter f) const {
  Summary s{*db_, f, {}, {}, {}};
  RunSideBySide({[&] { summaryDates(s); }, [&] { summaryCities(s); }, [&] { summaryAddresses(s); },
                 [&] { summaryCounts(s); }, [&] { summaryTypes(s); }, [&] { summaryDevices(s); }});
  if (s.first_error) return {MediaMeta(), s.first_error};
  return {std::move(s.meta), Error()};
}


// SCAN t (the tally has a row per device, trashed and liked state).
constexpr const char* kAllRecords = "SELECT COALESCE(SUM(n), 0) FROM media_tally";

// ---- counts ----

Result<int64_t> SQLiteDB::CountMediaRecords() const {
  Query q(*db_, kAllRecords);
  const int64_t n = q.Next() ? q.Int(0) : 0;
  return {n, q.error()};
}


}  // namespace kestrum::db
