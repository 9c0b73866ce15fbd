// The listing (ListMedia), with the SQLite store's answers: the same records in the same order, the same
// totals and the same summary groups in the same order. Texts order by
// their bytes (the columns are COLLATE "C"); NULL place texts sort before
// every text, as in SQLite; equal capture times go by device id, then (for
// a year) month, then filing order (media_order.seq, SQLite's row id).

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

constexpr int64_t kDefaultPerPage = 30;

// Beyond this many devices the per-device merge gives way to one statement.
constexpr size_t kMaxMergedDevices = 16;



// Filters whose best plan depends on the value asked for (a place, a day, a
// month, a type, a location: a city may have no records or most of them),
// so that their statements are planned per execution (Query::PlanForValues).
bool plannedPerValue(const MediaFilter& f) {
  return !f.MediaType.empty() || f.Month > 0 || f.Day > 0 || !f.City.empty() || !f.Country.empty() ||
         !f.Address.empty() || f.HasLocation;
}


// A listing's total as one statement over its condition w (listWhere): from
// the tally when the filter is the trash and like marks (and a device),
// from the facets tally when every condition is one of its columns, else
// from the records (a day or a place).
bool totalFromRecords(const MediaFilter& f) {
  return !TallyCounts(f) && (f.Day > 0 || !f.City.empty() || !f.Country.empty() || !f.Address.empty());
}
// w is listWhere(f); the statement takes its values.
std::string totalSql(const MediaFilter& f, const Where& w) {
  if (totalFromRecords(f)) return std::string("SELECT COUNT(*)") + kFrom + w.text;
  const Where on_tally = listWhere(f, kOnTally);  // the same values in the same places
  if (TallyCounts(f)) {
    return "SELECT COALESCE(SUM(t.n), 0) FROM devices d JOIN media_tally t ON t.device_id = d.id WHERE " +
           on_tally.text;
  }
  return std::string(f.HasLocation ? "SELECT COALESCE(SUM(t.located), 0)" : "SELECT COALESCE(SUM(t.n), 0)") +
         kFacetsFrom + on_tally.text;
}

// True when the listing is the user's filtered by the trash mark alone,
// whose order media_listing keeps: a page reads its own entries there and
// its records, whatever the devices.
bool inListingOrder(const MediaFilter& f) { return f.DeviceID.empty() && TallyCounts(f) && !f.Liked; }

// A page of such a listing along media_listing: `skip` entries in from a
// mark (or the start), per_page of them. w is the listing's condition
// (listWhere: "d.user_id = $1 AND m.is_trashed = $2") and takes the values
// added here; `extra` is appended to the record's columns. Each entry's
// record is looked up by itself (LATERAL ... LIMIT 1): the plan made for
// every page size would otherwise join them by reading all the records.
std::string listingOrderSql(const ListingKey* from, int64_t skip, int64_t per_page, Where& w,
                            const std::string& extra = "") {
  std::string sql = std::string("SELECT ") + kMediaColumns + extra +
                    " FROM (SELECT l.media_id, l.captured_at, l.device_id, l.seq FROM media_listing l "
                    "WHERE l.user_id = $1 AND l.is_trashed = $2";
  if (from != nullptr) {
    const std::string at = w.next(from->captured_at), device = w.next(from->device_id);
    sql += " AND l.captured_at <= " + at + " AND (l.captured_at < " + at + " OR l.device_id > " + device +
           " OR (l.device_id = " + device + " AND l.seq >= " + w.next(from->rowid) + "))";
  }
  sql += " ORDER BY l.captured_at DESC, l.device_id, l.seq LIMIT ";
  sql += w.next(per_page);
  sql += " OFFSET ";
  sql += w.next(skip);
  sql += ") p CROSS JOIN LATERAL (SELECT m.* FROM media m WHERE m.id = p.media_id LIMIT 1) m "
         "JOIN devices d ON d.id = m.device_id ORDER BY p.captured_at DESC, p.device_id, p.seq";
  return sql;
}

// A page that needs no listing marks, with its total, in one statement and
// one snapshot: a listing in media_listing's order, or one device's records
// along that device's listing indexes (any filter; the device must be the
// user's). Nothing for the other filters, which merge per-device arms.
std::optional<Result<ListResult>> listInOneStatement(pg::Pool& pool, const MediaFilter& f, int64_t offset) {
  const bool ordered = inListingOrder(f);
  if (!ordered && f.DeviceID.empty()) return std::nullopt;
  Where w = listWhere(f);
  const size_t condition_args = w.args.size();
  const std::string total = totalSql(f, w);
  std::string sql;
  if (ordered) {
    sql = listingOrderSql(nullptr, offset, f.PerPage, w, ", (" + total + ")");
  } else {
    sql = std::string("SELECT ") + kMediaColumns + ", (" + total +
          ") FROM media m JOIN devices d ON d.id = m.device_id JOIN media_order o ON o.media_id = m.id WHERE " +
          w.text + " ORDER BY m.captured_at DESC" + (f.Year > 0 ? ", m.month" : "") + ", o.seq LIMIT ";
    sql += w.next(f.PerPage);
    sql += " OFFSET ";
    sql += w.next(offset);
  }
  pg::Query q(pool, sql);
  if (plannedPerValue(f)) q.PlanForValues();
  bindAll(q, w.args);
  ListResult out;
  while (q.Next()) {
    out.items.push_back(ReadMedia(q));
    out.total = q.Int(kMediaColumnCount);
  }
  if (q.error()) return Result<ListResult>{ListResult(), q.error()};
  if (out.items.empty()) {
    // An empty page (past the end, or of an empty listing): the total alone.
    w.args.resize(condition_args);
    out.total = countOf(pool, total, w.args, totalFromRecords(f));
  }
  return Result<ListResult>{std::move(out), Error()};
}


// A listing's devices in id order (the user's, or the one asked for), each
// with its records of the listing's trash mark (and like mark, unless $3 is
// -1) and its write count (see media_tally.writes; listing marks made under
// another count are not used): what every page needs before its records,
// in one statement and one snapshot.
constexpr const char* kListingDevices =
    "SELECT d.id, COALESCE(SUM(t.n) FILTER (WHERE t.is_trashed = $2 AND ($3 < 0 OR t.is_liked = $3)), 0), "
    "COALESCE(SUM(t.writes), 0) FROM devices d LEFT JOIN media_tally t ON t.device_id = d.id "
    "WHERE d.user_id = $1 AND ($4 = '' OR d.id = $4) GROUP BY d.id ORDER BY d.id";

// The merged arms, one per device, each the device's records in the listing
// order (capture time descending; for a year, then month; then filing
// order) read along its listing index, at most per_arm of them. With a
// mark, each arm starts at the mark's place in the merged order (capture
// time descending, device id, [month,] filing order): a device after the
// mark's device keeps the mark's capture time, one before it starts below
// it, and the mark's own device starts at the mark.
std::string armsSql(const MediaFilter& f, const std::vector<std::string>& devices, const ListingKey* from,
                    int64_t per_arm, bool whole_records, Where& page) {
  const bool by_year = f.Year > 0;
  std::string arms;
  for (const std::string& device : devices) {
    if (!arms.empty()) arms += " UNION ALL ";
    Where arm;
    arm.args = std::move(page.args);
    arm.add("m.device_id = ?", device);
    AddFilters(arm, f);
    if (from != nullptr) {
      const int side = device.compare(from->device_id);
      const std::string at = arm.next(from->captured_at);
      if (side > 0) {
        arm.text += " AND m.captured_at <= " + at;
      } else if (side < 0) {
        arm.text += " AND m.captured_at < " + at;
      } else if (by_year) {
        const std::string month = arm.next(from->month);
        arm.text += " AND m.captured_at <= " + at + " AND (m.captured_at < " + at + " OR m.month > " + month +
                    " OR (m.month = " + month + " AND o.seq >= " + arm.next(from->rowid) + "))";
      } else {
        arm.text += " AND m.captured_at <= " + at + " AND (m.captured_at < " + at + " OR o.seq >= " +
                    arm.next(from->rowid) + ")";
      }
    }
    arms += whole_records ? std::string("(SELECT ") + kMediaColumns +
                                ", o.seq AS seq FROM media m JOIN devices d ON d.id = m.device_id"
                          : std::string("(SELECT m.id AS id, m.captured_at AS captured_at, m.device_id AS device_id, "
                                        "m.month AS month, o.seq AS seq FROM media m");
    arms += " JOIN media_order o ON o.media_id = m.id WHERE " + arm.text + " ORDER BY m.captured_at DESC" +
            (by_year ? ", m.month" : "") + ", o.seq LIMIT ";
    arms += arm.next(per_arm);
    arms += ")";
    page.args = std::move(arm.args);
  }
  return arms;
}

const char* mergedOrder(const MediaFilter& f) {
  return f.Year > 0 ? " ORDER BY captured_at DESC, device_id, month, seq" : " ORDER BY captured_at DESC, device_id, seq";
}

// The records of one key group (capture time, device and, for a year,
// month) in filing order: the FROM and WHERE of a statement over them,
// from the filing number `after` on when there is one.
std::string groupSql(const MediaFilter& f, const ListingKey& key, std::optional<int64_t> after, Where& w) {
  w.add("m.device_id = ?", key.device_id);
  AddFilters(w, f);
  w.add("m.captured_at = ?", key.captured_at);
  if (f.Year > 0) w.add("m.month = ?", key.month);
  if (after) w.add("o.seq >= ?", *after);
  return " FROM media m JOIN media_order o ON o.media_id = m.id WHERE " + w.text;
}

// Walks the listing from a mark (or its start), `rows` records at most, and
// keeps the key of every stride-th one; end is the listing's length when it
// ended first.
//
// The walk reads the listing's keys alone (capture time, device, month),
// which its indexes hold: the records the mark's own key group has left
// (counted), then every later record, arm by arm. Only the filing order of
// a new mark's record is looked up, among the records of its key group.
struct Walk {
  std::vector<ListingKey> marks;
  std::optional<int64_t> end;
  bool usable = true;  // false when a write moved the records under the walk
};
// A mark still to be given its filing order: the j-th record of its key
// group in the walk (the group's first counted from the walk's mark when it
// is that mark's own group).
struct PendingMark {
  ListingKey key;
  int64_t j;
  bool marks_group;
};

// The statement of the listing's keys after the mark `from` (from the top
// without one), `limit` of them, one arm per device merged by the
// listing's order; its values go to w.
std::string keysAfterSql(const MediaFilter& f, const std::vector<std::string>& devices, const ListingKey* from,
                         int64_t limit, Where& w) {
  const bool by_year = f.Year > 0;
  std::string arms;
  for (const std::string& device : devices) {
    if (!arms.empty()) arms += " UNION ALL ";
    Where arm;
    arm.args = std::move(w.args);
    arm.add("m.device_id = ?", device);
    AddFilters(arm, f);
    if (from != nullptr) {
      const int side = device.compare(from->device_id);
      const std::string at = arm.next(from->captured_at);
      if (side > 0) {
        arm.text += " AND m.captured_at <= " + at;
      } else if (side < 0 || !by_year) {
        arm.text += " AND m.captured_at < " + at;
      } else {
        arm.text += " AND (m.captured_at < " + at + " OR (m.captured_at = " + at + " AND m.month > " +
                    arm.next(from->month) + "))";
      }
    }
    // The month only where the year's index holds it.
    arms += std::string("(SELECT m.captured_at AS captured_at, m.device_id AS device_id, ") +
            (by_year ? "m.month" : "0::bigint") + " AS month FROM media m WHERE " + arm.text +
            " ORDER BY m.captured_at DESC" + (by_year ? ", m.month" : "") + " LIMIT ";
    arms += arm.next(limit);
    arms += ")";
    w.args = std::move(arm.args);
  }
  std::string sql = "SELECT captured_at, device_id, month FROM (" + arms + ") a" +
                    (by_year ? " ORDER BY captured_at DESC, device_id, month" : " ORDER BY captured_at DESC, device_id") +
                    " LIMIT ";
  sql += w.next(limit);
  return sql;
}

// The filing order of each pending mark's record, looked up among the
// records of its key group; a mark whose group changed under the walk
// makes the walk unusable.
Result<Walk> fileMarks(pg::Pool& pool, const MediaFilter& f, const ListingKey* from,
                       const std::vector<PendingMark>& pending) {
  Walk walk;
  for (const PendingMark& p : pending) {
    Where w;
    std::string sql =
        "SELECT o.seq" + groupSql(f, p.key, p.marks_group ? std::optional<int64_t>(from->rowid) : std::nullopt, w);
    sql += " ORDER BY o.seq OFFSET ";
    sql += w.next(p.j);
    sql += " LIMIT 1";
    pg::Query q(pool, sql);
    if (plannedPerValue(f)) q.PlanForValues();
    bindAll(q, w.args);
    if (!q.Next()) {
      if (q.error()) return {Walk(), q.error()};
      return {Walk{{}, std::nullopt, false}, Error()};
    }
    ListingKey key = p.key;
    key.rowid = q.Int(0);
    if (f.Year <= 0) key.month = 0;
    walk.marks.push_back(std::move(key));
  }
  return {std::move(walk), Error()};
}

Result<Walk> walkListing(pg::Pool& pool, const MediaFilter& f, const std::vector<std::string>& devices,
                         const ListingKey* from, int64_t start, int64_t stride, int64_t rows) {
  int64_t first = 0;  // records of the mark's group from the mark on
  if (from != nullptr) {
    Where w;
    pg::Query q(pool, "SELECT COUNT(*)" + groupSql(f, *from, from->rowid, w));
    if (plannedPerValue(f)) q.PlanForValues();
    bindAll(q, w.args);
    if (q.Next()) first = q.Int(0);
    if (q.error()) return {Walk(), q.error()};
  }
  std::vector<PendingMark> pending;
  int64_t i = 0;
  for (; i < std::min(first, rows); ++i) {
    if (i > 0 && i % stride == 0) pending.push_back(PendingMark{*from, i, true});
  }
  if (i < rows) {
    Where w;
    pg::Query q(pool, keysAfterSql(f, devices, from, rows - i, w));
    if (plannedPerValue(f)) q.PlanForValues();
    bindAll(q, w.args);
    ListingKey group;
    int64_t group_start = -1;
    for (; q.Next(); ++i) {
      const std::string_view at = q.TextView(0), device = q.TextView(1);
      const int64_t month = q.Int(2);
      if (group_start < 0 || at != group.captured_at || device != group.device_id || month != group.month) {
        group = ListingKey{std::string(at), std::string(device), month, 0};
        group_start = i;
      }
      if (i > 0 && i % stride == 0) pending.push_back(PendingMark{group, i - group_start, false});
    }
    if (q.error()) return {Walk(), q.error()};
  }
  Result<Walk> walk = fileMarks(pool, f, from, pending);
  if (walk.ok() && walk.value.usable && i < rows) walk.value.end = start + i;
  return walk;
}

// A deep page of a listing in media_listing's order in one statement, from
// the marks of the listing's set as last dated: the statement also reads
// what dates the set (the user's write count, the listing's total and
// devices; see kListingDevices) in its own snapshot, and the page stands
// only when they still match. Nothing otherwise (no set, a set that does
// not reach the page, a write since, an empty page, a failure): the caller
// reads them first, as every other listing does.
std::optional<ListResult> listFromDatedMarks(pg::Pool& pool, ListingMarks& marks, const MediaFilter& f,
                                             int64_t offset) {
  const std::string name = ListingName<Where>(f);
  const std::optional<ListingMarks::Dated> dated = marks.dated(name);
  if (!dated) return std::nullopt;
  const int64_t stride = marks.stride();
  const int64_t wanted = offset / stride;
  const ListingMarks::Found known =
      marks.find(name, dated->generation, dated->total, dated->devices, static_cast<size_t>(wanted));
  if (static_cast<int64_t>(known.marks.size()) < wanted) return std::nullopt;
  Where w = listWhere(f);
  const std::string sql = listingOrderSql(
      &known.marks[static_cast<size_t>(wanted - 1)], offset - wanted * stride, f.PerPage, w,
      ", (SELECT COALESCE(SUM(t.writes), 0) FROM devices d JOIN media_tally t ON t.device_id = d.id "
      "WHERE d.user_id = $1), "
      "(SELECT COALESCE(SUM(t.n), 0) FROM devices d JOIN media_tally t ON t.device_id = d.id "
      "WHERE d.user_id = $1 AND t.is_trashed = $2), "
      "(SELECT string_agg(octet_length(d.id) || ':' || d.id, '' ORDER BY d.id) FROM devices d WHERE d.user_id = $1)");
  std::string devices;
  for (const std::string& d : dated->devices) devices += std::to_string(d.size()) + ":" + d;
  pg::Query q(pool, sql);
  bindAll(q, w.args);
  ListResult out;
  while (q.Next()) {
    constexpr int at = kMediaColumnCount;
    if (out.items.empty() && (static_cast<uint64_t>(q.Int(at)) + 1 != dated->generation ||
                              q.Int(at + 1) != dated->total || q.TextView(at + 2) != devices)) {
      return std::nullopt;
    }
    out.items.push_back(ReadMedia(q));
  }
  if (q.error() || out.items.empty()) return std::nullopt;
  out.total = dated->total;
  return out;
}

// The listing's devices in id order (the user's, or the one asked for),
// the records of the listing's trash and like marks on them (the listing's
// total when the filter is those marks alone) and their write count, which
// dates the listing marks (see kListingDevices).
struct ListingDevices {
  std::vector<std::string> ids;
  int64_t total = 0;
  int64_t writes = 0;
};

Result<ListingDevices> listingDevices(pg::Pool& pool, const MediaFilter& f) {
  ListingDevices out;
  const int64_t liked = f.Liked ? (*f.Liked ? 1 : 0) : -1;
  pg::Query q = pg::query(pool, kListingDevices, f.UserID, int64_t{f.Trashed ? 1 : 0}, liked, f.DeviceID);
  while (q.Next()) {
    out.ids.push_back(q.Text(0));
    out.total += q.Int(1);
    out.writes += q.Int(2);
  }
  return {std::move(out), q.error()};
}

// Where a page of the merged listing starts: after `skip` records from the
// top, or from a listing mark at or before the page and `skip` records past
// it. A deep page starts at the nearest mark and steps over fewer than a
// stride of records; the marks up to it are made by one walk the first
// time; without usable marks the page is read from the listing's start.
// past_end: the listing ends before the page.
struct PageStart {
  std::optional<ListingKey> from;
  int64_t skip = 0;
  bool past_end = false;
};

Result<PageStart> pageStart(pg::Pool& pool, ListingMarks& marks, uint64_t generation, const MediaFilter& f,
                            int64_t total, const std::vector<std::string>& devices, int64_t offset) {
  const int64_t stride = marks.stride();
  if (offset < stride) return {PageStart{std::nullopt, offset, false}, Error()};
  const std::string name = ListingName<Where>(f);
  const int64_t wanted = offset / stride;
  ListingMarks::Found known = marks.find(name, generation, total, devices, static_cast<size_t>(wanted));
  const auto have = static_cast<int64_t>(known.marks.size());
  if (have < wanted && known.end) return {PageStart{std::nullopt, 0, true}, Error()};
  if (have < wanted) {
    const ListingKey* start = have > 0 ? &known.marks.back() : nullptr;
    const int64_t rows = std::min(std::numeric_limits<int64_t>::max() / 2, (wanted - have) * stride) + 1;
    Result<Walk> walk = walkListing(pool, f, devices, start, have * stride, stride, rows);
    if (walk.error) return {PageStart(), walk.error};
    if (walk.value.usable) {
      known.marks.insert(known.marks.end(), walk.value.marks.begin(), walk.value.marks.end());
      marks.add(name, generation, total, devices, static_cast<size_t>(have), std::move(walk.value.marks),
                walk.value.end);
      if (static_cast<int64_t>(known.marks.size()) < wanted) return {PageStart{std::nullopt, 0, true}, Error()};
    }
  }
  if (static_cast<int64_t>(known.marks.size()) < wanted) return {PageStart{std::nullopt, offset, false}, Error()};
  return {PageStart{known.marks[static_cast<size_t>(wanted - 1)], offset - wanted * stride, false}, Error()};
}

// One arm per device: the device's records in the listing's order, read
// along its listing index (the capture time comes in index order; the
// filing order only sorts records of equal time), then the arms merged and
// the page cut from the merge. Arms of whole records (the seq after the
// record's columns) when they read little more than the page; else arms of
// keys, and the page's records looked up by id once the merge has cut it,
// so that the records stepped over are not carried through the sorts. A
// listing in media_listing's order reads its own entries there instead.
std::string mergedPageSql(const MediaFilter& f, const Where& w, const std::vector<std::string>& devices,
                          const PageStart& start, Where& page) {
  const ListingKey* from = start.from ? &*start.from : nullptr;
  if (inListingOrder(f)) {
    page = w;
    return listingOrderSql(from, start.skip, f.PerPage, page);
  }
  const bool whole_records = start.skip <= f.PerPage;
  const std::string arms = armsSql(f, devices, from, start.skip + f.PerPage, whole_records, page);
  std::string sql = whole_records ? "SELECT * FROM (" + arms + ") a" + mergedOrder(f)
                                  : std::string(kMediaSelect) + " JOIN (SELECT * FROM (" + arms + ") a" + mergedOrder(f);
  sql += " LIMIT ";
  sql += page.next(f.PerPage);
  sql += " OFFSET ";
  sql += page.next(start.skip);
  if (!whole_records) {
    sql += ") p ON p.id = m.id ORDER BY ";
    sql += f.Year > 0 ? "p.captured_at DESC, p.device_id, p.month, p.seq" : "p.captured_at DESC, p.device_id, p.seq";
  }
  return sql;
}

// A user with very many devices, or a page too deep for the merge: one
// statement over all the records of the listing.
std::string wholeListingSql(const MediaFilter& f, const Where& w, int64_t offset, Where& page) {
  page = w;
  if (inListingOrder(f)) return listingOrderSql(nullptr, offset, f.PerPage, page);
  std::string sql = std::string(kMediaSelect) + " JOIN media_order o ON o.media_id = m.id WHERE " + page.text +
                    " ORDER BY m.captured_at DESC, m.device_id" + (f.Year > 0 ? ", m.month" : "") + ", o.seq LIMIT ";
  sql += page.next(f.PerPage);
  sql += " OFFSET ";
  sql += page.next(offset);
  return sql;
}

}  // namespace

Result<ListResult> PostgresDB::ListMedia(MediaFilter f) const {
  if (f.Page < 1) f.Page = 1;
  if (f.PerPage < 1) f.PerPage = kDefaultPerPage;
  const int64_t offset = PageOffset(f.Page, f.PerPage);
  if (offset < marks_->stride()) {
    if (auto page = listInOneStatement(*db_, f, offset)) return std::move(*page);
  } else if (inListingOrder(f)) {
    if (auto page = listFromDatedMarks(*db_, *marks_, f, offset)) return {std::move(*page), Error()};
  }

  const Where w = listWhere(f);
  ListResult out;
  auto devices = listingDevices(*db_, f);
  if (devices.error) return {ListResult(), devices.error};
  out.total = devices.value.total;
  // A filter on user, device, like and trash marks only: the total is the
  // devices' tally rows added up.
  if (!TallyCounts(f)) out.total = countOf(*db_, totalSql(f, w), w.args, totalFromRecords(f));
  if (devices.value.ids.empty()) return {std::move(out), Error()};

  Where page;
  std::string sql;
  if (devices.value.ids.size() <= kMaxMergedDevices &&
      offset <= std::numeric_limits<int64_t>::max() / 2 - f.PerPage) {
    // The write count was read before every read of the listing: a write
    // that lands meanwhile leaves the marks made here stale, not wrong. Its
    // connection went back before the walk takes one: a request never holds
    // two, so a full pool cannot stall.
    const uint64_t generation = static_cast<uint64_t>(devices.value.writes) + 1;
    auto start = pageStart(*db_, *marks_, generation, f, out.total, devices.value.ids, offset);
    if (start.error) return {ListResult(), start.error};
    if (start.value.past_end) return {std::move(out), Error()};
    sql = mergedPageSql(f, w, devices.value.ids, start.value, page);
  } else {
    sql = wholeListingSql(f, w, offset, page);
  }

  pg::Query q(*db_, sql);
  if (plannedPerValue(f)) q.PlanForValues();
  bindAll(q, page.args);
  while (q.Next()) out.items.push_back(ReadMedia(q));
  if (q.error()) return {ListResult(), q.error()};
  return {std::move(out), Error()};
}

}  // namespace kestrum::db
