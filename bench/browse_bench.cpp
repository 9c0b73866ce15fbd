// Times the browsing reads on a seeded library (see seed.cpp).
//
//   browse_bench DB_PATH USER_ID [DEVICE_ID]            the store's ListMedia and GetMeta
//   browse_bench DB_PATH USER_ID [DEVICE_ID] --register N   files N new records through
//                                                       CreateMedia, one at a time, as
//                                                       registration does, and prints
//                                                       records per second
//   browse_bench DB_PATH USER_ID [DEVICE_ID] --sync N   one sync check of N external ids
//                                                       ("asset-<k>" for random k below
//                                                       twice the records, in random
//                                                       order, as a phone sends them)
//   browse_bench DB_PATH USER_ID [DEVICE_ID] --sync-file F   one sync check of the ids in
//                                                       the file F, one a line (make bench
//                                                       writes its batch as sync.json)
//   browse_bench DB_PATH USER_ID [DEVICE_ID] --plain    the same reads as plain statements
//                                                       (one join, no tally), one
//                                                       connection, for comparison
//
// Each case runs five times; the best and the median wall time are printed.
// Open the file with --plain only on a copy: nothing is written then, but the
// store's mode brings the schema up to date first (Init).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/db.h"

namespace {

using kestrum::db::DB;
using kestrum::db::MediaFilter;

// Runs the case five times in a row, keeping each wall time, and prints one line per case. The
// number in brackets is what the last run returned, so a case that suddenly matches nothing shows
// up beside its time.
void timeIt(const char* name, const std::function<long()>& run) {
  std::vector<double> ms;
  long result = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    result = run();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // After sorting, index 0 is the fastest run and index 2 the middle of five. A different loop
  // count needs a different median index, and fewer than three runs would read past the end.
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s best %9.2f ms  median %9.2f ms  (%ld)\n", name, ms[0], ms[2], result);
}

// One plain statement with text arguments and integers (those given as
// "#123"), stepped to the end; returns the first column of the last row.
long plain(sqlite3* db, const std::string& sql, const std::vector<std::string>& args) {
  sqlite3_stmt* stmt = nullptr;
  // A statement that does not prepare prints SQLite's message and yields -1 in place of a count.
  // Preparing happens on each call, so the timings include it.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return -1;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // A leading '#' marks an integer: "#30" binds 30, "30" binds text. The empty check comes first
    // so that an empty argument is bound as text, and a real text argument must not begin with
    // '#'.
    if (!args[i].empty() && args[i][0] == '#') {
      // SQLite numbers parameters from 1, hence i + 1; the + 1 on the string skips the '#'.
      sqlite3_bind_int64(stmt, static_cast<int>(i + 1), std::atoll(args[i].c_str() + 1));
    } else {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
  }
  long last = 0, rows = 0;
  // Only the first column is read, so the time is mostly SQLite's own work and not that of
  // building records.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    last = sqlite3_column_int64(stmt, 0);
    ++rows;
  }
  sqlite3_finalize(stmt);
  // One row gives its first column, which is the answer of a COUNT(*) query. Several rows give
  // their number instead, so a full page of 30 returns 30, and no rows give 0.
  return rows > 1 ? rows : last;
}

// Ends before the WHERE, so callers add " WHERE ..." themselves; kFrom below already ends in WHERE
// and takes the bare condition.
constexpr const char* kSelect =
    "SELECT m.id, m.device_id, d.name, d.platform, m.external_id, m.media_type, m.filename, "
    "m.mime_type, m.thumbnail_path, m.original_path, m.file_size, m.width, m.height, m.duration, "
    "m.latitude, m.longitude, m.province, m.city, m.country, m.address, m.exif_data, "
    "m.captured_at, m.year, m.month, m.day, m.is_liked, m.is_trashed, m.has_thumbnail, "
    "m.has_original, m.created_at FROM media m JOIN devices d ON m.device_id = d.id";
constexpr const char* kFrom = " FROM media m JOIN devices d ON m.device_id = d.id WHERE ";

// Runs every case over a single read-only connection, so pages SQLite cached for one case can
// serve the next, and the order of the cases can affect their times.
void runPlain(const std::string& path, const std::string& user, const std::string& device) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const std::string list = std::string(kSelect) +
                           " WHERE d.user_id = ? AND m.is_trashed = ? "
                           "ORDER BY m.captured_at DESC LIMIT ? OFFSET ?";
  const std::string count =
      std::string("SELECT COUNT(*)") + kFrom + "d.user_id = ? AND m.is_trashed = ?";
  timeIt("list page 1 (count + page)", [&] {
    // The page query is run and timed, but multiplying by 0 keeps its result out, so the case
    // reports the total alone.
    return plain(db, count, {user, "#0"}) + 0 * plain(db, list, {user, "#0", "#30", "#0"});
  });
  // The offset is that of page 1000 at 30 a page: (1000 - 1) * 30 = 29970. No count runs here, so
  // the result is the number of rows on the page, 30 when at least 30000 records match.
  timeIt("list page 1000", [&] { return plain(db, list, {user, "#0", "#30", "#29970"}); });
  const std::string by_device = std::string(kSelect) +
                                " WHERE d.user_id = ? AND m.device_id = ? AND m.is_trashed = ? "
                                "ORDER BY m.captured_at DESC LIMIT ? OFFSET ?";
  timeIt("list one device page 1",
         [&] { return plain(db, by_device, {user, device, "#0", "#30", "#0"}); });

  // The trash state is written into the text, so these queries bind the user alone; the count of
  // trashed records has to spell out its own condition.
  const std::string w = "d.user_id = ? AND m.is_trashed = 0";
  // The sum adds group counts and record counts together. It has no meaning as a figure and is not
  // the total that the store's summary prints; it only shows that runs agree.
  timeIt("summary, one after another", [&] {
    long sum = 0;
    sum += plain(db, "SELECT m.year, m.month, COUNT(*)" + std::string(kFrom) + w +
                         " GROUP BY m.year, m.month ORDER BY m.year DESC, m.month DESC",
                 {user});
    sum += plain(db,
                 "SELECT COALESCE(m.country,''), COALESCE(m.city,''), COUNT(*)" +
                     std::string(kFrom) + w +
                     " AND m.city != '' AND m.city IS NOT NULL GROUP BY m.country, m.city "
                     "ORDER BY COUNT(*) DESC",
                 {user});
    sum += plain(db,
                 "SELECT COALESCE(m.city,''), COALESCE(m.address,''), COUNT(*)" +
                     std::string(kFrom) + w +
                     " AND m.address != '' AND m.address IS NOT NULL GROUP BY m.city, m.address "
                     "ORDER BY m.city, COUNT(*) DESC",
                 {user});
    sum += plain(db, "SELECT COUNT(*)" + std::string(kFrom) + w + " AND m.latitude IS NOT NULL",
                 {user});
    sum += plain(db, "SELECT COUNT(*)" + std::string(kFrom) + "d.user_id = ? AND m.is_trashed = 0",
                 {user});
    sum += plain(db,
                 "SELECT COUNT(*)" + std::string(kFrom) +
                     "d.user_id = ? AND m.is_trashed = 0 AND m.is_liked = 1",
                 {user});
    sum += plain(db, "SELECT COUNT(*)" + std::string(kFrom) + "d.user_id = ? AND m.is_trashed = 1",
                 {user});
    // Each type takes its own statement, with the type bound as the second parameter after the
    // user.
    for (const char* t : {"photo", "video", "live_photo"}) {
      sum += plain(db, "SELECT COUNT(*)" + std::string(kFrom) + w + " AND m.media_type = ?",
                   {user, t});
    }
    sum += plain(db, "SELECT m.device_id, COUNT(*)" + std::string(kFrom) + w +
                         " GROUP BY m.device_id",
                 {user});
    return sum;
  });
  sqlite3_close(db);
}

void runStore(const std::string& path, const std::string& user, const std::string& device) {
  auto t0 = std::chrono::steady_clock::now();
  auto made = DB::New(path);
  // Init runs only when New succeeded, and an error that tests true means failure.
  if (made.error || made.value->Init()) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return;
  }
  // Opening is measured once and not through timeIt, since a second Init would find its work
  // already done.
  std::printf("%-44s %9.2f ms\n", "New + Init (incl. ANALYZE)",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count());
  const DB& db = *made.value;
  // The filter is taken by value, so a run cannot alter the one the next run uses. On an error the
  // message goes to stderr and the total held in the result is still returned.
  auto list = [&](MediaFilter f) {
    auto r = db.ListMedia(f);
    if (r.error) std::fprintf(stderr, "ListMedia: %s\n", r.error.message().c_str());
    return static_cast<long>(r.value.total);
  };
  MediaFilter f;
  f.UserID = user;
  timeIt("list page 1 (count + page)", [&] { return list(f); });
  // This and the next filters are copies of f, so each keeps the user and differs from the base
  // case in one field.
  MediaFilter deep = f;
  deep.Page = 1000;
  timeIt("list page 1000", [&] { return list(deep); });
  MediaFilter one = f;
  one.DeviceID = device;
  timeIt("list one device page 1", [&] { return list(one); });
  // In a seeded library 2015 has weight 16 of 325, so about 5% of the records match.
  MediaFilter year = f;
  year.Year = 2015;
  timeIt("list year 2015 page 1", [&] { return list(year); });
  // Kyoto is one of the seed's forty places. With 100000 records alice has about 60000, some 78%
  // of them with a city, so around 1170 match before trashed ones are left out.
  MediaFilter city = f;
  city.City = "Kyoto";
  timeIt("list city page 1", [&] { return list(city); });
  MediaFilter liked = f;
  liked.Liked = true;
  timeIt("list liked page 1", [&] { return list(liked); });
  MediaFilter trash = f;
  trash.Trashed = true;
  timeIt("list trash page 1", [&] { return list(trash); });

  auto meta = [&](MediaFilter g) {
    auto r = db.GetMeta(g);
    if (r.error) std::fprintf(stderr, "GetMeta: %s\n", r.error.message().c_str());
    return static_cast<long>(r.value.Total);
  };
  timeIt("summary", [&] { return meta(f); });
  MediaFilter narrow = f;
  narrow.Year = 2020;
  narrow.MediaType = "video";
  timeIt("summary year 2020 + video", [&] { return meta(narrow); });
  // Uses the filters of the list cases again, so list and summary times can be compared for the
  // same selection.
  timeIt("summary one device", [&] { return meta(one); });
  timeIt("summary liked", [&] { return meta(liked); });
  timeIt("summary trash", [&] { return meta(trash); });
}

// Registration's store side: one CreateMedia (upsert and read back) per
// record, each its own transaction, with the tallies and indexes the store
// keeps up.
void runRegister(const std::string& path, const std::string& device, long n) {
  auto made = DB::New(path);
  if (made.error || made.value->Init()) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return;
  }
  const DB& db = *made.value;
  // The clock starts after Init, so opening the file and updating the schema do not count towards
  // the rate.
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    kestrum::db::Media m;
    // The ids depend on i alone, so a second run on the same file sends the same records again and
    // times updates. Use a fresh copy to time new records.
    m.ID = "reg-" + std::to_string(i);
    m.DeviceID = device;
    m.ExternalID = "reg-asset-" + std::to_string(i);
    m.MediaType = i % 5 == 0 ? "video" : "photo";
    m.Filename = "IMG_" + std::to_string(i) + ".HEIC";
    m.MimeType = "image/heic";
    // 1 + i % 9 stays within 1 to 9, so the literal 0 before it always gives a two-digit month: i
    // = 9 gives "/2023/01/01/reg-9.jpg". The capture time and Month use the same expression and
    // must change with it.
    m.ThumbnailPath = "/files/thumbnails/" + device + "/2023/0" + std::to_string(1 + i % 9) +
                      "/01/" + m.ID + ".jpg";
    m.Latitude = 31.2;
    m.Longitude = 121.4;
    // City and country test the same remainder, so they always form a matching pair. With 50
    // streets this makes at most 100 pairs of city and address.
    m.City = i % 3 == 0 ? "Shanghai" : "Kyoto";
    m.Country = i % 3 == 0 ? "China" : "Japan";
    m.Address = "Street " + std::to_string(i % 50);
    m.CapturedAt = kestrum::util::ParseRFC3339("2023-0" + std::to_string(1 + i % 9) +
                                               "-01T10:00:00+08:00")
                       .value;
    // 10:00 at +08:00 is 02:00 UTC on the same day, so these fields fit the capture time in either
    // zone.
    m.Year = 2023;
    m.Month = 1 + i % 9;
    m.Day = 1;
    // The first failure ends the run without printing a rate, as a rate over part of the batch
    // would mislead.
    if (auto r = db.CreateMedia(m); r.error) {
      std::fprintf(stderr, "CreateMedia: %s\n", r.error.message().c_str());
      return;
    }
  }
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-44s %9.0f records/s  (%ld in %.2f s)\n", "register (CreateMedia)", n / s, n, s);
}

// The sync check's store side on one batch: n ids as above, or the lines of
// the file given.
void runSync(const std::string& path, const std::string& device, long n, const std::string& file) {
  auto made = DB::New(path);
  if (made.error || made.value->Init()) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return;
  }
  const DB& db = *made.value;
  // Stays 0 when the query below cannot run, which the id range further down allows for.
  long records = 0;
  sqlite3* raw = nullptr;
  // A second, read-only connection fetches the highest rowid, which stands in for the record count
  // without a scan. On an empty table MAX gives one row holding NULL, which reads as 0.
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT MAX(rowid) FROM media", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      records = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  // Runs after a failed open too, because SQLite usually hands back a handle even then; closing a
  // null one does nothing.
  sqlite3_close(raw);
  std::vector<std::string> ids;
  if (!file.empty()) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) ids.push_back(line);
    // The file decides the batch size, so any N given is replaced and the printed label shows the
    // real number of ids.
    n = static_cast<long>(ids.size());
  }
  uint64_t x = 88172645463325252ull;  // xorshift: the same batch every run
  // The file test stops the generator from adding ids to those read from a file, since n is then
  // above zero.
  for (long i = 0; file.empty() && i < n; ++i) {
    // The state must never be zero, as shifts and xors would keep it there. The three shifts
    // belong together; changing one may shorten the sequence.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Seeded records are asset-0 to asset-(N-1), so drawing below 2N makes about half the ids
    // unknown to the library. An id can occur twice, and max keeps the modulus at 2 for an empty
    // table.
    ids.push_back("asset-" + std::to_string(x % static_cast<uint64_t>(2 * std::max(records, 1L))));
  }
  char name[64];
  std::snprintf(name, sizeof name, "sync check of %ld ids", n);
  // The batch is built beforehand, so only the check is timed, with the same ids in all five runs.
  timeIt(name, [&] {
    auto r = db.SyncCheck(device, ids);
    if (r.error) std::fprintf(stderr, "SyncCheck: %s\n", r.error.message().c_str());
    return static_cast<long>(r.value.NeedMedia.size());
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: browse_bench DB_PATH USER_ID [DEVICE_ID] [--plain]\n");
    return 2;
  }
  bool plain_mode = false;
  long register_n = 0, sync_n = 0;
  std::string sync_file;
  std::vector<std::string> pos;
  // Options may stand anywhere; what remains is taken by position as path, user and device. The i
  // + 1 < argc tests keep ++i within argv.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) {
      plain_mode = true;
    } else if (std::strcmp(argv[i], "--register") == 0 && i + 1 < argc) {
      register_n = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--sync-file") == 0 && i + 1 < argc) {
      sync_file = argv[++i];
    } else if (std::strcmp(argv[i], "--sync") == 0 && i + 1 < argc) {
      sync_n = std::atol(argv[++i]);
    } else {
      pos.push_back(argv[i]);
    }
  }
  const std::string device = pos.size() > 2 ? pos[2] : "alice-phone";
  // Sync wins over register, and register over plain. A count of 0, which atol also gives for text
  // that is no number, does not select its mode. Sync and register work on the device and ignore
  // the user.
  if (sync_n > 0 || !sync_file.empty()) {
    runSync(pos[0], device, sync_n, sync_file);
  } else if (register_n > 0) {
    runRegister(pos[0], device, register_n);
  } else if (plain_mode) {
    runPlain(pos[0], pos[1], device);
  } else {
    runStore(pos[0], pos[1], device);
  }
  return 0;
}
