// Fills a store with a synthetic library for measurements.
//
//   seed DB_PATH [N]     N records (default 100000) into DB_PATH
//
// The file is created (or brought up to date) through the store's own Init,
// so it carries the service's schema. Two users, "alice" and "bob", get
// three devices each (ids alice-phone, alice-tablet, alice-camera, bob-...);
// alice holds about 60% of the records. Records: capture dates 2000-2024
// with more in recent years, mostly +08:00 and a few other offsets, 75%
// photos, 15% videos, 10% live photos, 70% with a position (1% of those
// without a longitude), 80% with a city among forty and 70% with one of
// about four hundred addresses, 5% liked, 3% trashed. The sequence is fixed
// (seeded generator), so two runs with the same N give the same library.
// Records are written in one transaction in shuffled capture order, as
// clients upload them.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"

namespace {

// Country and city together identify a place: Paris occurs under both France and USA, so grouping
// by city alone would merge the two.
struct Place {
  const char* country;
  const char* city;
  const char* province;
};

const Place kPlaces[] = {
    {"China", "Shanghai", "Shanghai"},     {"China", "Beijing", "Beijing"},
    {"China", "Hangzhou", "Zhejiang"},     {"China", "Suzhou", "Jiangsu"},
    {"China", "Chengdu", "Sichuan"},       {"China", "Shenzhen", "Guangdong"},
    {"China", "Guangzhou", "Guangdong"},   {"China", "Xi'an", "Shaanxi"},
    {"China", "Kunming", "Yunnan"},        {"China", "Xiamen", "Fujian"},
    {"China", "Qingdao", "Shandong"},      {"China", "Nanjing", "Jiangsu"},
    {"China", "Wuhan", "Hubei"},           {"China", "Harbin", "Heilongjiang"},
    {"China", "Lhasa", "Tibet"},           {"China", "Sanya", "Hainan"},
    {"Japan", "Tokyo", "Tokyo"},           {"Japan", "Kyoto", "Kyoto"},
    {"Japan", "Osaka", "Osaka"},           {"Japan", "Sapporo", "Hokkaido"},
    {"France", "Paris", "Ile-de-France"},  {"France", "Nice", "Provence"},
    {"Italy", "Rome", "Lazio"},            {"Italy", "Venice", "Veneto"},
    {"Spain", "Barcelona", "Catalonia"},   {"UK", "London", "England"},
    {"USA", "New York", "New York"},       {"USA", "San Francisco", "California"},
    {"USA", "Paris", "Texas"},             {"Canada", "Vancouver", "British Columbia"},
    {"Australia", "Sydney", "NSW"},        {"Thailand", "Bangkok", "Bangkok"},
    {"Singapore", "Singapore", ""},        {"Korea", "Seoul", "Seoul"},
    {"Iceland", "Reykjavik", ""},          {"Egypt", "Cairo", "Cairo"},
    {"Peru", "Cusco", "Cusco"},            {"Kenya", "Nairobi", "Nairobi"},
    {"Norway", "Tromso", "Troms"},         {"", "Atlantis", ""},
};
// Taken from the table, so a new place joins the draw by itself, but it also changes the library
// that a given N produces.
constexpr int kPlaceCount = sizeof(kPlaces) / sizeof(kPlaces[0]);

// Ten streets with house numbers 1 to 40 give the 400 possible addresses.
const char* const kStreets[] = {"Main St", "Park Rd", "River Walk", "Harbour Way", "Old Town",
                                "Station Sq", "Hill Ln", "Market St", "Lake Dr", "Temple Rd"};

// The id doubles as the device's name, user is an index into user_ids, and the weights are
// relative. They add up to 100, so they read as percentages: alice has 35 + 10 + 15 = 60.
struct DeviceSpec {
  const char* id;
  int user;  // 0 alice, 1 bob
  int weight;
};

const DeviceSpec kDevices[] = {
    {"alice-phone", 0, 35}, {"alice-tablet", 0, 10}, {"alice-camera", 0, 15},
    {"bob-phone", 1, 25},   {"bob-tablet", 1, 5},    {"bob-camera", 1, 10},
};

// Takes a null db while only the store is in use, when what already carries the message. Exiting
// inside the transaction leaves it uncommitted, so no media rows of this run remain, though users
// and devices do.
void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "seed: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: seed DB_PATH [N]\n");
    return 2;
  }
  const std::string path = argv[1];
  // Text that is not a number gives 0, which creates the schema, users and devices but no records.
  const long n = argc > 2 ? std::atol(argv[2]) : 100000;
  const auto started = std::chrono::steady_clock::now();

  // Schema, users and devices through the store itself.
  std::string user_ids[2];
  {
    // The enclosing block ends the store object's life before the raw connection below starts
    // writing.
    auto made = kestrum::db::DB::New(path);
    if (made.error) die(nullptr, made.error.message().c_str());
    if (kestrum::Error err = made.value->Init()) die(nullptr, err.message().c_str());
    const char* names[2] = {"alice", "bob"};
    for (int u = 0; u < 2; ++u) {
      if (kestrum::Error err = made.value->UpsertUser(names[u], "$2a$10$seed")) {
        die(nullptr, err.message().c_str());
      }
      // UpsertUser reports only an error, so the id is read back by name. The devices need it, and
      // the last line prints it.
      user_ids[u] = made.value->GetUserByUsername(names[u]).value.value().ID;
    }
    for (const DeviceSpec& d : kDevices) {
      auto r = made.value->UpsertDevice(user_ids[d.user], d.id, d.id, "ios");
      if (r.error) die(nullptr, r.error.message().c_str());
    }
  }

  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die(db, "open");
  // Must come before BEGIN, because SQLite ignores a change of foreign_keys inside a transaction.
  // A negative cache_size counts KiB, so this allows roughly 1 GB of pages in memory.
  sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA cache_size=-1000000;", nullptr, nullptr,
               nullptr);
  // One transaction for all rows avoids a commit for each record and makes the batch all or
  // nothing.
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) die(db, "begin");
  sqlite3_stmt* ins = nullptr;
  // There are 27 columns but 26 parameters, since has_thumbnail is the literal 1. The binds below
  // must follow this column order.
  const char* sql =
      "INSERT INTO media (id, device_id, external_id, media_type, filename, mime_type, "
      "thumbnail_path, original_path, file_size, width, height, duration, latitude, longitude, "
      "province, city, country, address, exif_data, captured_at, year, month, day, is_liked, "
      "is_trashed, has_thumbnail, has_original) VALUES "
      "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1,?)";
  if (sqlite3_prepare_v2(db, sql, -1, &ins, nullptr) != SQLITE_OK) die(db, "prepare");

  // Every draw comes from this one generator, so adding, removing or moving a draw changes all
  // values after it. The standard fixes the generator's output but not that of the distributions,
  // so another standard library may give a different library.
  std::mt19937_64 rng(20240501);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The draw lies in [0, 1), so a chance of 0 never holds and a chance of 1 always does.
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  std::vector<int> device_weights;
  for (const DeviceSpec& d : kDevices) device_weights.push_back(d.weight);
  std::discrete_distribution<int> pick_device(device_weights.begin(), device_weights.end());
  // Later years hold more pictures: weight grows linearly with the year.
  std::vector<double> year_weights;
  // Weights run from 1 for 2000 to 25 for 2024 and sum to 325, so 2024 gets about 7.7% of the
  // records and 2000 about 0.3%.
  for (int y = 2000; y <= 2024; ++y) year_weights.push_back(1 + (y - 2000));
  std::discrete_distribution<int> pick_year(year_weights.begin(), year_weights.end());

  char buf[256];
  for (long i = 0; i < n; ++i) {
    const DeviceSpec& dev = kDevices[pick_device(rng)];
    const int year = 2000 + pick_year(rng);
    const int month = uniform(1, 12);
    // Stopping at 28 makes every day valid in every month, February included.
    const int day = uniform(1, 28);
    const int hour = uniform(0, 23), minute = uniform(0, 59), second = uniform(0, 59);
    const int r = uniform(0, 99);
    // Splits 0 to 99 into 85% +08:00, 8% +09:00, 4% +00:00 and 3% -05:00.
    const char* offset = r < 85 ? "+08:00" : r < 93 ? "+09:00" : r < 97 ? "+00:00" : "-05:00";
    // The same t later picks the file name, MIME type and duration, so they agree with the type:
    // below 75 is a photo, 75 to 89 a video, 90 and up a live photo.
    const int t = uniform(0, 99);
    const char* type = t < 75 ? "photo" : t < 90 ? "video" : "live_photo";

    char id[64];
    // Has the shape of a version 4 UUID, but the first group is the record number in hex, so ids
    // stay distinct whatever the random part: record 10 starts with 0000000a.
    std::snprintf(id, sizeof id, "%08lx-%04x-4%03x-a%03x-%012llx", static_cast<unsigned long>(i),
                  uniform(0, 0xffff), uniform(0, 0xfff), uniform(0, 0xfff),
                  static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
    const std::string external = "asset-" + std::to_string(i);
    int col = 1;
    // Binds at col and moves on, so the order of calls is the column order. Each branch below must
    // bind exactly as many values as its alternative, or all later columns shift. SQLite has to
    // copy the text, since buf and the temporaries are gone or overwritten before the step.
    auto text = [&](const std::string& v) {
      sqlite3_bind_text(ins, col++, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    text(id);
    text(dev.id);
    text(external);
    text(type);
    // The number wraps at 10000 as a camera's counter does, so names repeat: record 12345 is
    // IMG_2345.HEIC if a photo.
    text(std::string(t < 75 ? "IMG_" : "MOV_") + std::to_string(i % 10000) +
         (t < 75 ? ".HEIC" : ".MOV"));
    text(t < 75 ? "image/heic" : "video/quicktime");
    // Built from the record's own device, date and id. seed_files stops when this link does not
    // resolve to the store's own thumbnail path, so the layout must match.
    std::snprintf(buf, sizeof buf, "/files/thumbnails/%s/%04d/%02d/%02d/%s.jpg", dev.id, year,
                  month, day, id);
    text(buf);
    const bool has_original = chance(0.8);
    if (has_original) {
      // Uses the full record number, so no two records share an original's path.
      std::snprintf(buf, sizeof buf, "/files/originals/%s/%04d/%02d/%02d/IMG_%ld.HEIC", dev.id,
                    year, month, day, i);
      text(buf);
    } else {
      text("");
    }
    sqlite3_bind_int64(ins, col++, uniform(200000, 8000000));
    sqlite3_bind_int64(ins, col++, 4032);
    sqlite3_bind_int64(ins, col++, 3024);
    sqlite3_bind_double(ins, col++, t < 75 ? 0 : uniform(1, 300) / 10.0);

    const bool located = chance(0.7);
    const int place = uniform(0, kPlaceCount - 1);
    if (located) {
      sqlite3_bind_double(ins, col++, -60 + uniform(0, 120000) / 1000.0);
      // About 1% of located records keep a latitude but no longitude, so code that tests one
      // coordinate must not assume the other.
      if (chance(0.01)) {
        sqlite3_bind_null(ins, col++);
      } else {
        sqlite3_bind_double(ins, col++, -180 + uniform(0, 360000) / 1000.0);
      }
    } else {
      sqlite3_bind_null(ins, col++);
      sqlite3_bind_null(ins, col++);
    }
    // 0.7 * 0.9 + 0.3 * 0.5 = 0.78, the share of records with a city. One flag governs all three
    // fields, so they come from the same place.
    const bool has_city = located ? chance(0.9) : chance(0.5);
    text(has_city ? kPlaces[place].province : "");
    text(has_city ? kPlaces[place].city : "");
    text(has_city ? kPlaces[place].country : "");
    if (chance(0.7)) {
      std::snprintf(buf, sizeof buf, "%d %s", uniform(1, 40),
                    kStreets[uniform(0, sizeof(kStreets) / sizeof(kStreets[0]) - 1)]);
      text(buf);
    } else {
      text("");
    }
    text(chance(0.5) ? R"({"Make":"Apple","Model":"iPhone"})" : "{}");
    // The text holds local time with its offset, and the year, month and day columns repeat the
    // local date: 03:00 on 1 January at +08:00 is filed under that day, though it is still
    // December in UTC.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%s", year, month, day, hour,
                  minute, second, offset);
    text(buf);
    sqlite3_bind_int64(ins, col++, year);
    sqlite3_bind_int64(ins, col++, month);
    sqlite3_bind_int64(ins, col++, day);
    sqlite3_bind_int64(ins, col++, chance(0.05) ? 1 : 0);
    sqlite3_bind_int64(ins, col++, chance(0.03) ? 1 : 0);
    sqlite3_bind_int64(ins, col++, has_original ? 1 : 0);

    if (sqlite3_step(ins) != SQLITE_DONE) die(db, "insert");
    // Makes the statement ready for the next record; old bindings survive a reset, but each pass
    // sets every parameter again.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(db, "commit");
  // Fresh planner statistics, as the service's own start would make them.
  sqlite3_exec(db, "PRAGMA analysis_limit=1000; ANALYZE;", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The time covers Init through ANALYZE. The user ids are printed because browse_bench takes an
  // id, not a name.
  std::printf("seeded %ld records into %s in %.1f s (users: alice %s, bob %s)\n", n, path.c_str(),
              secs, user_ids[0].c_str(), user_ids[1].c_str());
  return 0;
}
