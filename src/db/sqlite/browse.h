#pragma once
// The browsing reads (listing and summary): their condition texts, built
// from fixed fragments with every value kept apart as a bound argument, and
// the schema they add for speed. Internal to db/.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "db/sqlite/sqlite.h"
#include "db/sqlite/upgrade.h"
#include "db/conditions.h"
#include "db/types.h"

namespace kestrum::db {

// A condition for statements over "media m JOIN devices d ON m.device_id =
// d.id": fragments joined with " AND ", and the arguments of its
// placeholders in order.
struct Where {
  using Arg = std::variant<std::string, int64_t>;

  std::string text;
  std::vector<Arg> args;

  void add(const char* fragment);
  void add(const char* fragment, Arg arg);
};

// The listing's condition, fragments in this order: user, device, type, year,
// month, day, city, country, address, has location, liked, trashed.
inline Where listWhere(const MediaFilter& f, const Columns& on = kOnRecords) { return ListWhere<Where>(f, on); }

inline Where metaWhere(int level, const MediaFilter& f, const Columns& on = kOnRecords) {
  return MetaWhere<Where>(level, f, on);
}

// Binds the arguments in order.
void bindAll(Query& q, const std::vector<Where::Arg>& args);


// The user's devices in id order, or the one the filter asks for if it is
// the user's.
Result<std::vector<std::string>> userDevices(Pool& pool, const MediaFilter& f);

// Runs a single-number statement; 0 when it fails.
int64_t countOf(Pool& pool, const std::string& sql, const std::vector<Where::Arg>& args);

// Called by Init: adds what the browsing reads need on top of the base
// schema (two indexes in the listing's order, the tallies of records with
// the triggers that keep them exact, and planner statistics when missing or
// stale). Idempotent. On a large library the first call builds the indexes
// and fills the tallies (a minute or two for a million records), and a
// stale-statistics start runs a full ANALYZE (seconds per million); each of
// those steps goes through upgrade, which logs it.

}  // namespace kestrum::db
