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

// ---- listing ----

constexpr int64_t kDefaultPerPage = 30;

// The listing of one device's records (and the fallback for users with
// very many devices); plan with a device filter: SEARCH d USING INDEX
// sqlite_autoindex_devices_1 (id=?), SEARCH m USING INDEX idx_media_list
// (device_id=? AND is_trashed=?), rows in index order (no sort).
// Ordered as the merged arms are: equal capture times by device, then in
// record order.
constexpr const char* kListTail =
    " ORDER BY m.captured_at DESC, m.device_id, m.rowid LIMIT ? OFFSET ?";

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

// The one device of a device filter, when it is the user's; SEARCH devices
// USING INDEX sqlite_autoindex_devices_1 (id=?).
constexpr const char* kUserDevice = "SELECT id FROM devices WHERE user_id = ? AND id = ?";

// The count from the facets tally, for filters without day or place; plan:
// SEARCH d USING INDEX idx_devices_user (user_id=?), SEARCH t USING PRIMARY
// KEY (device_id=? [AND is_trashed=? ...]): a few hundred small rows per
// device at most.
constexpr const char* kCountFacets =
    "SELECT COALESCE(SUM(t.n), 0) FROM devices d CROSS JOIN media_tally_facets t "
    "ON t.device_id = d.id WHERE d.user_id = ?";
constexpr const char* kCountFacetsLocated =
    "SELECT COALESCE(SUM(t.located), 0) FROM devices d CROSS JOIN media_tally_facets t "
    "ON t.device_id = d.id WHERE d.user_id = ?";

// One arm of the deferred join: a device's row ids in the listing order,
// read from the index named after INDEXED BY (named, so that the order and
// the tie order hold whatever the statistics say).
constexpr const char* kArmHead =
    "SELECT m.rowid AS rid, m.captured_at AS captured_at, m.device_id AS device_id "
    "FROM media m INDEXED BY ";
constexpr const char* kArmHeadYear =
    "SELECT m.rowid AS rid, m.captured_at AS captured_at, m.device_id AS device_id, "
    "m.month AS month FROM media m INDEXED BY ";
constexpr const char* kArmTail = " ORDER BY captured_at DESC, device_id LIMIT ? OFFSET ?";
constexpr const char* kPageJoin =
    " CROSS JOIN media m ON m.rowid = p.rid JOIN devices d ON m.device_id = d.id";
// The merged order again, for the page's rows only.
constexpr const char* kPageOrder = " ORDER BY p.captured_at DESC, p.device_id, p.rid";
constexpr const char* kPageOrderYear =
    " ORDER BY p.captured_at DESC, p.device_id, p.month, p.rid";
// The same order's keys, read after the record's columns when the page is
// read without the ORDER BY (see readInOrder).
constexpr const char* kPageKeys = ", p.captured_at, p.device_id, p.rid";
constexpr const char* kPageKeysYear = ", p.captured_at, p.device_id, p.rid, p.month";
constexpr int kPageKeyColumn = kMediaColumnCount;  // after ReadMedia's columns

// The select list of kMediaSelect without its FROM.
std::string_view mediaColumns() {
  const std::string_view all(kMediaSelect);
  return all.substr(0, all.find(" FROM "));
}

// True when the listing's total can come from the facets tally: every
// condition but day and place is one of its columns.
bool facetsCount(const MediaFilter& f) {
  return f.Day <= 0 && f.City.empty() && f.Country.empty() && f.Address.empty();
}

// The index whose order serves a page of this filter without a sort. Day
// and place are tested on the rows met in that order: a place index with
// its rows sorted would be the statistics' pick (it was, on a million
// records: 0.4 s for a city's first page, against 30 ms in order), and the
// order of equal capture times would hang on that pick.
const char* listIndex(const MediaFilter& f) {
  if (f.Year > 0) return "idx_media_list_year";
  if (f.Liked) return "idx_media_list_liked";
  return "idx_media_list";
}

// The listing's conditions without the user and device fragments, which an
// arm replaces with its own device.
Where armWhere(MediaFilter f) {
  f.DeviceID.clear();
  Where all = listWhere(f);
  constexpr std::string_view kUser = "d.user_id = ? AND ";
  Where w;
  w.text = all.text.substr(kUser.size());
  w.args.assign(all.args.begin() + 1, all.args.end());
  return w;
}

// The merged arms of the deferred join, one per device, each reading the
// device's row ids from the listing's index in the listing order; with a
// mark, each arm starts at the mark's place in the merged order (capture
// time descending, device id, then the index's own order: month for the
// year index, row id), which is a range of the index:
//   SEARCH m USING COVERING INDEX idx_media_list (device_id=? AND
//     is_trashed=? AND captured_at<?)
// A device after the mark's device keeps the mark's capture time, one
// before it starts below it, and the mark's own device starts at the mark.
std::string armsSql(const MediaFilter& f, const std::vector<std::string>& devices,
                    const ListingKey* from, std::vector<Where::Arg>& args) {
  const char* index = listIndex(f);
  const Where arm = armWhere(f);
  const bool by_year = f.Year > 0;
  std::string sql;
  for (const std::string& id : devices) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += by_year ? kArmHeadYear : kArmHead;
    sql += index;
    sql += " WHERE m.device_id = ?";
    args.emplace_back(id);
    if (!arm.text.empty()) {
      sql += " AND ";
      sql += arm.text;
      args.insert(args.end(), arm.args.begin(), arm.args.end());
    }
    if (from == nullptr) continue;
    const int side = id.compare(from->device_id);
    if (side > 0) {
      sql += " AND m.captured_at <= ?";
      args.emplace_back(from->captured_at);
    } else if (side < 0) {
      sql += " AND m.captured_at < ?";
      args.emplace_back(from->captured_at);
    } else if (by_year) {
      sql += " AND m.captured_at <= ? AND (m.captured_at < ? OR m.month > ? OR "
             "(m.month = ? AND m.rowid >= ?))";
      args.insert(args.end(), {from->captured_at, from->captured_at, from->month, from->month,
                               from->rowid});
    } else {
      sql += " AND m.captured_at <= ? AND (m.captured_at < ? OR m.rowid >= ?)";
      args.insert(args.end(), {from->captured_at, from->captured_at, from->rowid});
    }
  }
  return sql;
}

// Reads a page of the deferred join without its ORDER BY. The merged arms
// hand their rows over in the listing order and the join by row id keeps
// it, which spares a sort of the page's whole records (a fifth of the
// statement's cost at page 1); but SQL promises no order without ORDER BY,
// so every row's key (kPageKeys) is checked against the row before. Returns
// false, with the items cleared, when a row comes out of order or a key is
// not of the kind the check compares (text capture time and device, integer
// month): the caller then reads the page with its ORDER BY.
bool readInOrder(Query& q, bool by_year, std::vector<Media>& items) {
  constexpr int k = kPageKeyColumn;
  std::string captured_at, device_id;
  int64_t rowid = 0, month = 0;
  bool first = true;
  while (q.Next()) {
    if (q.Type(k) != SQLITE_TEXT || q.Type(k + 1) != SQLITE_TEXT ||
        (by_year && q.Type(k + 3) != SQLITE_INTEGER)) {
      items.clear();
      return false;
    }
    const std::string_view c = q.TextView(k), d = q.TextView(k + 1);
    const int64_t r = q.Int(k + 2), mo = by_year ? q.Int(k + 3) : 0;
    // The order: capture time descending, then device, month and row id.
    if (!first && !(c < captured_at ||
                    (c == captured_at && std::tuple(d, mo, r) > std::tuple(std::string_view(device_id),
                                                                           month, rowid)))) {
      items.clear();
      return false;
    }
    first = false;
    captured_at.assign(c);
    device_id.assign(d);
    rowid = r;
    month = mo;
    items.push_back(ReadMedia(q));
  }
  return true;
}

// Walks the listing from a mark (or its start) and keeps the key of every
// stride-th record: rows are read until the position of the last mark
// wanted. Returns the new marks and, when the listing ended first, its
// length; nothing when a key could not be kept as bound text and integer (a
// capture time stored as a number by an older tool), or on a failed read.
struct Walk {
  std::vector<ListingKey> marks;
  std::optional<int64_t> end;
};
std::optional<Walk> walkListing(Pool& pool, const MediaFilter& f,
                                const std::vector<std::string>& devices,
                                const ListingKey* from, int64_t start, int64_t stride,
                                int64_t rows) {
  std::vector<Where::Arg> args;
  const bool by_year = f.Year > 0;
  const std::string sql =
      std::string("SELECT rid, captured_at, device_id, typeof(captured_at) = 'text'") +
      (by_year ? ", month, typeof(month) = 'integer'" : "") + " FROM (" +
      armsSql(f, devices, from, args) + kArmTail + ")";
  args.emplace_back(rows);
  args.emplace_back(int64_t{0});
  Query q(pool, sql);
  bindAll(q, args);
  Walk walk;
  int64_t i = 0;
  for (; q.Next(); ++i) {
    if (i == 0 || i % stride != 0) continue;
    if (q.Int(3) != 1 || (by_year && q.Int(5) != 1)) return std::nullopt;
    walk.marks.push_back(ListingKey{q.Text(1), q.Text(2), by_year ? q.Int(4) : 0, q.Int(0)});
  }
  if (q.error()) return std::nullopt;
  if (i < rows) walk.end = start + i;
  return walk;
}

// ---- summary ----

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

Result<std::vector<AddressMeta>> addressesFromTally(Pool& pool, const MediaFilter& f) {
  std::vector<std::string> devices;
  {
    Query q = f.DeviceID.empty() ? query(pool, kUserDevices, f.UserID)
                                 : query(pool, kUserDevice, f.UserID, f.DeviceID);
    while (q.Next()) devices.push_back(q.Text(0));
    if (q.error()) return {{}, q.error()};
  }
  // Each device's rows arrive in the order of (city, address) that the list
  // is grouped by, so the devices are merged in one pass instead of sorting
  // all rows (a million-record library has tens of thousands), and no
  // string is made per row. A device whose rows are out of that order (a
  // place stored as a blob by some other tool) is sorted first. Devices are
  // read side by side, each reader holding one pooled connection at a time.
  std::vector<DeviceAddresses> per(devices.size());
  std::vector<Error> errors(devices.size());
  const bool liked = f.Liked && *f.Liked;
  auto read = [&](size_t d) {
    DeviceAddresses& dev = per[d];
    Query q(pool, f.Year > 0 ? kAddressRowsYear : kAddressRows);
    q.Bind(devices[d]).Bind(int64_t{f.Trashed ? 1 : 0});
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
    if (q.error()) {
      errors[d] = q.error();
      return;
    }
    auto in_order = [&dev](const DeviceAddresses::Row& a, const DeviceAddresses::Row& b) {
      return dev.before(a, dev, b);
    };
    if (!std::is_sorted(dev.rows.begin(), dev.rows.end(), in_order)) {
      std::sort(dev.rows.begin(), dev.rows.end(), in_order);
    }
  };
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t d; (d = next.fetch_add(1)) < devices.size();) read(d);
  };
  const size_t extra = std::min(devices.size(), kAddressReaders);
  RunSideBySide(std::vector<std::function<void()>>(extra > 0 ? extra - 1 : 0, reader), {reader});
  for (const Error& err : errors) {
    if (err) return {{}, err};
  }

  // The merge: the smallest place among the devices' next rows, with its
  // counts added up over every row of that place; kept when above 0.
  struct Place {
    uint32_t device, row;  // where its texts lie
    int64_t n;
  };
  std::vector<Place> places;
  std::vector<size_t> at(per.size(), 0);
  for (;;) {
    size_t least = per.size();
    for (size_t d = 0; d < per.size(); ++d) {
      if (at[d] == per[d].rows.size()) continue;
      if (least == per.size() ||
          per[d].before(per[d].rows[at[d]], per[least], per[least].rows[at[least]])) {
        least = d;
      }
    }
    if (least == per.size()) break;
    const DeviceAddresses& ld = per[least];
    const DeviceAddresses::Row& lr = ld.rows[at[least]];
    const Place place{static_cast<uint32_t>(least), static_cast<uint32_t>(at[least]), 0};
    int64_t n = 0;
    for (size_t d = 0; d < per.size(); ++d) {
      while (at[d] < per[d].rows.size() && !ld.before(lr, per[d], per[d].rows[at[d]]) &&
             !per[d].before(per[d].rows[at[d]], ld, lr)) {
        n += per[d].rows[at[d]].n;
        ++at[d];
      }
    }
    if (n > 0) places.push_back(Place{place.device, place.row, n});
  }

  auto city = [&per](const Place& p) { return per[p.device].city(per[p.device].rows[p.row]); };
  auto address = [&per](const Place& p) {
    return per[p.device].address(per[p.device].rows[p.row]);
  };
  // Already by city; within each city most records first, equal counts by
  // address from the last.
  for (size_t i = 0; i < places.size();) {
    size_t j = i + 1;
    while (j < places.size() && city(places[j]) == city(places[i])) ++j;
    std::sort(places.begin() + static_cast<std::ptrdiff_t>(i),
              places.begin() + static_cast<std::ptrdiff_t>(j),
              [&address](const Place& a, const Place& b) {
                if (a.n != b.n) return a.n > b.n;
                return address(a) > address(b);
              });
    i = j;
  }
  std::vector<AddressMeta> out;
  out.reserve(places.size());
  for (const Place& p : places) {
    out.push_back(AddressMeta{std::string(city(p).value_or(std::string_view())),
                              std::string(address(p).value_or(std::string_view())), p.n});
  }
  return {std::move(out), Error()};
}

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

// SCAN t (the tally has a row per device, trashed and liked state).
constexpr const char* kAllRecords = "SELECT COALESCE(SUM(n), 0) FROM media_tally";

void Where::add(const char* fragment) {
  if (!text.empty()) text += " AND ";
  text += fragment;
}

void Where::add(const char* fragment, Arg arg) {
  add(fragment);
  args.push_back(std::move(arg));
}

void bindAll(Query& q, const std::vector<Where::Arg>& args) {
  for (const Where::Arg& a : args) std::visit([&](const auto& v) { q.Bind(v); }, a);
}

// ---- listing ----

namespace {

// The listing's total, read apart from its page (a write between the two
// can make them disagree): from media_tally when the filter is the trash and
// like marks (and a device), from the facets tally when every condition is
// one of its columns, else by counting the records. A failed count is not
// reported: it reads 0.
int64_t listingTotal(Pool& pool, const MediaFilter& f, const Where& w) {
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
    return countOf(pool, sql, args);
  }
  if (facetsCount(f)) {
    std::string sql = f.HasLocation ? kCountFacetsLocated : kCountFacets;
    std::vector<Where::Arg> args{f.UserID};
    auto add = [&](const char* fragment, Where::Arg arg) {
      sql += fragment;
      args.push_back(std::move(arg));
    };
    if (!f.DeviceID.empty()) add(" AND t.device_id = ?", f.DeviceID);
    if (!f.MediaType.empty()) add(" AND t.media_type = ?", f.MediaType);
    if (f.Year > 0) add(" AND t.year = ?", f.Year);
    if (f.Month > 0) add(" AND t.month = ?", f.Month);
    if (f.Liked) add(" AND t.is_liked = ?", int64_t{*f.Liked ? 1 : 0});
    add(" AND t.is_trashed = ?", int64_t{f.Trashed ? 1 : 0});
    return countOf(pool, sql, args);
  }
  return countOf(pool, kCountMedia + w.text, w.args);
}

// The user's devices in id order, or the one asked for if it is the user's.
Result<std::vector<std::string>> listingDevices(Pool& pool, const MediaFilter& f) {
  std::vector<std::string> devices;
  Query q = f.DeviceID.empty() ? query(pool, kUserDevices, f.UserID) : query(pool, kUserDevice, f.UserID, f.DeviceID);
  while (q.Next()) devices.push_back(q.Text(0));
  return {std::move(devices), q.error()};
}

// Where a page of the merged listing starts: after `skip` records from the
// top, or from a listing mark at or before the page and `skip` records past
// it. A deep page starts at the nearest mark and steps over fewer than a
// stride of records; the marks up to it are made by one walk the first
// time. past_end: the listing ends before the page.
struct PageStart {
  std::optional<ListingKey> from;
  int64_t skip = 0;
  bool past_end = false;
};

PageStart pageStart(Pool& pool, ListingMarks& marks, uint64_t generation, const MediaFilter& f, int64_t total,
                    const std::vector<std::string>& devices, int64_t offset) {
  const int64_t stride = marks.stride();
  if (offset < stride) return PageStart{std::nullopt, offset, false};
  const std::string name = ListingName<Where>(f);
  const int64_t wanted = offset / stride;
  ListingMarks::Found known = marks.find(name, generation, total, devices, static_cast<size_t>(wanted));
  const auto have = static_cast<int64_t>(known.marks.size());
  if (have < wanted && known.end) return PageStart{std::nullopt, 0, true};  // past the walked listing's end
  if (have < wanted) {
    const ListingKey* start = have > 0 ? &known.marks.back() : nullptr;
    const int64_t rows = std::min(std::numeric_limits<int64_t>::max() / 2, (wanted - have) * stride) + 1;
    std::optional<Walk> walk = walkListing(pool, f, devices, start, have * stride, stride, rows);
    // Without a walk the page steps from the top.
    if (!walk) return PageStart{std::nullopt, offset, false};
    known.marks.insert(known.marks.end(), walk->marks.begin(), walk->marks.end());
    marks.add(name, generation, total, devices, static_cast<size_t>(have), std::move(walk->marks), walk->end);
    if (static_cast<int64_t>(known.marks.size()) < wanted) return PageStart{std::nullopt, 0, true};
  }
  return PageStart{known.marks[static_cast<size_t>(wanted - 1)], offset - wanted * stride, false};
}

// Reads the rows of q into items; a read cut short is an error, not a
// shorter page.
Error readPage(Query& q, int64_t limit, std::vector<Media>& items) {
  items.reserve(static_cast<size_t>(std::min<int64_t>(limit, 1000)));
  while (q.Next()) items.push_back(ReadMedia(q));
  if (q.error()) items.clear();
  return q.error();
}

// A page merged from the devices' ordered arms: each device's records come
// newest first from an index in the listing order, and SQLite merges the
// arms and stops after skip + limit rows instead of sorting every record of
// the user. Equal capture times keep one order: devices by id, index order
// within a device (record order, the month first for the year index).
// Deferred join: the page's row ids through the covering index, then only
// those rows. Plan (EXPLAIN QUERY PLAN):
//   CO-ROUTINE p
//     MERGE (UNION ALL), each arm
//       SEARCH m USING COVERING INDEX idx_media_list[_year|_liked]
//         (device_id=? AND is_trashed=? [AND year=?|is_liked=?]
//          [AND captured_at<? from a mark])
//   SCAN p; SEARCH m USING INTEGER PRIMARY KEY (rowid=?);
//   SEARCH d USING INDEX sqlite_autoindex_devices_1 (id=?)
//   USE TEMP B-TREE FOR ORDER BY (the page's own rows only)
// Filters outside the index (type, day, place, has location) are tested on
// the row, still in index order. The rows usually come in the page's order
// already; only when they do not is the page read again with its ORDER BY.
Error mergedPage(Pool& pool, const MediaFilter& f, const std::vector<std::string>& devices, const PageStart& start,
                 int64_t limit, std::vector<Media>& items) {
  std::vector<Where::Arg> args;
  const std::string from_page =
      " FROM (" + armsSql(f, devices, start.from ? &*start.from : nullptr, args) + kArmTail + ") p" + kPageJoin;
  args.emplace_back(limit);
  args.emplace_back(start.skip);
  const bool by_year = f.Year > 0;
  items.reserve(static_cast<size_t>(std::min<int64_t>(limit, 1000)));
  {
    Query q(pool, std::string(mediaColumns()) + (by_year ? kPageKeysYear : kPageKeys) + from_page);
    bindAll(q, args);
    const bool in_order = readInOrder(q, by_year, items);
    if (q.error()) {
      items.clear();
      return q.error();
    }
    if (in_order) return Error();
  }
  Query q(pool, std::string(mediaColumns()) + from_page + (by_year ? kPageOrderYear : kPageOrder));
  bindAll(q, args);
  return readPage(q, limit, items);
}

// A page of a user with more devices than the merge takes: one statement
// over all their records.
Error onePage(Pool& pool, const Where& w, int64_t limit, int64_t offset, std::vector<Media>& items) {
  std::vector<Where::Arg> args = w.args;
  args.emplace_back(limit);
  args.emplace_back(offset);
  Query q(pool, std::string(kMediaSelect) + " WHERE " + w.text + kListTail);
  bindAll(q, args);
  return readPage(q, limit, items);
}

}  // namespace

Result<ListResult> SQLiteDB::ListMedia(MediaFilter f) const {
  // Before the first read: a write that lands during this call leaves any
  // marks it makes stale.
  const uint64_t generation = marks_->generation();
  const Where w = listWhere(f);
  ListResult out;
  out.total = listingTotal(*db_, f, w);

  if (f.Page < 1) f.Page = 1;
  if (f.PerPage < 1) f.PerPage = kDefaultPerPage;
  const int64_t offset = pageOffset(f.Page, f.PerPage);
  auto devices = listingDevices(*db_, f);
  if (devices.error) return {ListResult(), devices.error};
  if (devices.value.empty()) return {std::move(out), Error()};

  Error err;
  if (devices.value.size() <= kMaxMergedDevices) {
    const PageStart start = pageStart(*db_, *marks_, generation, f, out.total, devices.value, offset);
    if (start.past_end) return {std::move(out), Error()};
    err = mergedPage(*db_, f, devices.value, start, f.PerPage, out.items);
  } else {
    err = onePage(*db_, w, f.PerPage, offset, out.items);
  }
  if (err) return {ListResult(), err};
  return {std::move(out), Error()};
}

// ---- summary ----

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

// Years in order of first appearance, months in row order.
void summaryDates(Summary& s) {
  const Where w = tallyWhere(1, s.f);
  std::vector<YearMeta> years;
  std::map<int64_t, size_t> seen;
  Query q(s.pool, statement(kDatesHead, kFacetsFrom, w, kDatesTail));
  bindAll(q, w.args);
  while (q.Next()) {
    const int64_t year = q.Int(0);
    auto [it, added] = seen.try_emplace(year, years.size());
    if (added) years.push_back(YearMeta{year, 0, {}});
    YearMeta& y = years[it->second];
    y.Months.push_back(MonthMeta{q.Int(1), q.Int(2)});
    y.Count += q.Int(2);
  }
  if (q.error()) return s.failed(q.error());
  std::lock_guard lock(s.mu);
  s.meta.Years = std::move(years);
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

// ---- counts ----

Result<int64_t> SQLiteDB::CountMediaRecords() const {
  Query q(*db_, kAllRecords);
  const int64_t n = q.Next() ? q.Int(0) : 0;
  return {n, q.error()};
}

}  // namespace kestrum::db

namespace kestrum::db {

}  // namespace kestrum::db
