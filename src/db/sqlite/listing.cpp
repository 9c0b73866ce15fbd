// The listing (ListMedia): its total, the user's devices, where a page
// starts among the listing marks, and the page itself.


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
}  // namespace


namespace {

// The listing's total, read apart from its page (a write between the two
// can make them disagree): from media_tally when the filter is the trash and
// like marks (and a device), from the facets tally when every condition is
// one of its columns, else by counting the records. A failed count is not
// reported: it reads 0.
int64_t listingTotal(Pool& pool, const MediaFilter& f, const Where& w) {
  if (TallyCounts(f)) {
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
  const int64_t offset = PageOffset(f.Page, f.PerPage);
  auto devices = userDevices(*db_, f);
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


}  // namespace kestrum::db
