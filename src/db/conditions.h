#pragma once
// The listing's and the summary's conditions, written once for both
// engines: fixed fragments joined with " AND " into the engine's own Where
// (SQLite's keeps each "?", PostgreSQL's numbers them $n as they are
// added), with the values in the order of their placeholders. Internal to
// db/.
//
// W provides: using Arg = std::variant<std::string, int64_t>; std::string
// text; std::vector<Arg> args; add(fragment); add(fragment, Arg).

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "db/types.h"

namespace kestrum::db {

// The conditions name either the records' columns (m.) or a tally's (t.),
// which bear the same names; a tally has no column for a located record
// (its located count is summed), so that condition is left out there.
struct Columns {
  const char *type, *year, *month, *day, *city, *country, *address, *located, *liked, *trashed, *device;
  const char *trashed1, *kept, *liked1;
};
inline constexpr Columns kOnRecords{"m.media_type = ?", "m.year = ?",       "m.month = ?",      "m.day = ?",
                                    "m.city = ?",       "m.country = ?",    "m.address = ?",    "m.latitude IS NOT NULL",
                                    "m.is_liked = ?",   "m.is_trashed = ?", "m.device_id = ?",  "m.is_trashed = 1",
                                    "m.is_trashed = 0", "m.is_liked = 1"};
inline constexpr Columns kOnTally{"t.media_type = ?", "t.year = ?",       "t.month = ?",     "t.day = ?",
                                  "t.city = ?",       "t.country = ?",    "t.address = ?",   nullptr,
                                  "t.is_liked = ?",   "t.is_trashed = ?", "t.device_id = ?", "t.is_trashed = 1",
                                  "t.is_trashed = 0", "t.is_liked = 1"};

// The listing's conditions after the user and the device, in this order:
// type, year, month, day, city, country, address, has location, liked,
// trashed.
template <class W>
void AddFilters(W& w, const MediaFilter& f, const Columns& on = kOnRecords) {
  if (!f.MediaType.empty()) w.add(on.type, f.MediaType);
  if (f.Year > 0) w.add(on.year, f.Year);
  if (f.Month > 0) w.add(on.month, f.Month);
  if (f.Day > 0) w.add(on.day, f.Day);
  if (!f.City.empty()) w.add(on.city, f.City);
  if (!f.Country.empty()) w.add(on.country, f.Country);
  if (!f.Address.empty()) w.add(on.address, f.Address);
  if (f.HasLocation && on.located) w.add(on.located);
  if (f.Liked) w.add(on.liked, int64_t{*f.Liked ? 1 : 0});
  w.add(on.trashed, int64_t{f.Trashed ? 1 : 0});
}

// The listing's whole condition: the user, the device, then AddFilters.
template <class W>
W ListWhere(const MediaFilter& f, const Columns& on = kOnRecords) {
  W w;
  w.add("d.user_id = ?", f.UserID);
  if (!f.DeviceID.empty()) w.add(on.device, f.DeviceID);
  AddFilters(w, f, on);
  return w;
}

// The summary's condition at scope level 0 (user, trashed, liked = true),
// 1 (and type, then device) or 2 (and year, then month).
template <class W>
W MetaWhere(int level, const MediaFilter& f, const Columns& on = kOnRecords) {
  W w;
  w.add("d.user_id = ?", f.UserID);
  w.add(f.Trashed ? on.trashed1 : on.kept);
  if (f.Liked && *f.Liked) w.add(on.liked1);
  if (level >= 1) {
    if (!f.MediaType.empty()) w.add(on.type, f.MediaType);
    if (!f.DeviceID.empty()) w.add(on.device, f.DeviceID);
  }
  if (level >= 2) {
    if (f.Year > 0) w.add(on.year, f.Year);
    if (f.Month > 0) w.add(on.month, f.Month);
  }
  return w;
}

// What names a listing among the marks: the user and every filter field
// that narrows or orders it (not the page), as the listing's condition and
// its values, each value marked with its kind and length.
template <class W>
std::string ListingName(const MediaFilter& f) {
  const W w = ListWhere<W>(f);
  std::string name = w.text;
  for (const typename W::Arg& a : w.args) {
    name += '\0';
    if (const auto* text = std::get_if<std::string>(&a)) {
      name += 't';
      name += std::to_string(text->size());
      name += ':';
      name += *text;
    } else {
      name += 'i';
      name += std::to_string(std::get<int64_t>(a));
    }
  }
  return name;
}

// (page - 1) x per page, saturating: an offset past every row reads an
// empty page, where the plain product would overflow.
inline int64_t PageOffset(int64_t page, int64_t per_page) {
  const int64_t pages_before = page - 1;
  if (pages_before != 0 && per_page > std::numeric_limits<int64_t>::max() / pages_before) {
    return std::numeric_limits<int64_t>::max();
  }
  return pages_before * per_page;
}

// True when the listing filter tests nothing the per-device tally does not
// hold (user, device, like and trash marks).
inline bool TallyCounts(const MediaFilter& f) {
  return f.MediaType.empty() && f.Year <= 0 && f.Month <= 0 && f.Day <= 0 && f.City.empty() &&
         f.Country.empty() && f.Address.empty() && !f.HasLocation;
}

// The summary's years as its dates statement gives their months (year,
// month, count; newest first): years in order of first appearance, months
// in row order, each year's count the sum of its months.
class YearsInOrder {
 public:
  void Add(int64_t year, int64_t month, int64_t n) {
    auto [it, added] = seen_.try_emplace(year, years_.size());
    if (added) years_.push_back(YearMeta{year, 0, {}});
    YearMeta& y = years_[it->second];
    y.Months.push_back(MonthMeta{month, n});
    y.Count += n;
  }
  std::vector<YearMeta> Take() { return std::move(years_); }

 private:
  std::vector<YearMeta> years_;
  std::map<int64_t, size_t> seen_;
};

}  // namespace kestrum::db
