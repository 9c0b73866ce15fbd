#pragma once
// What the PostgreSQL listing (listing.cpp) and summary (summary.cpp)
// share: their Where, binding it, and the common statement parts. Internal
// to db/postgres/.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/conditions.h"
#include "db/postgres/pg.h"

namespace kestrum::db::pgbrowse {

// A condition: fragments joined with " AND ", each "?" numbered as the
// next $n when added, and the values of the placeholders in order.
struct Where {
  using Arg = std::variant<std::string, int64_t>;

  std::string text;
  std::vector<Arg> args;

  void add(std::string_view fragment) {
    if (!text.empty()) text += " AND ";
    for (const char c : fragment) {
      if (c == '?') {
        text += '$';
        text += std::to_string(args.size() + 1);
      } else {
        text += c;
      }
    }
  }
  void add(std::string_view fragment, Arg arg) {
    add(fragment);  // numbers its "?" as the value kept next
    args.push_back(std::move(arg));
  }
  // The placeholder of a value added after the condition.
  std::string next(Arg arg) {
    args.push_back(std::move(arg));
    std::string placeholder = "$";
    placeholder += std::to_string(args.size());
    return placeholder;
  }
};

inline void bindAll(pg::Query& q, const std::vector<Where::Arg>& args) {
  for (const Where::Arg& a : args) std::visit([&](const auto& v) { q.Bind(v); }, a);
}

inline Where listWhere(const MediaFilter& f, const Columns& on = kOnRecords) { return ListWhere<Where>(f, on); }
inline Where metaWhere(int level, const MediaFilter& f, const Columns& on = kOnRecords) {
  return MetaWhere<Where>(level, f, on);
}

inline constexpr const char* kFrom = " FROM devices d JOIN media m ON m.device_id = d.id WHERE ";

inline constexpr const char* kFacetsFrom = " FROM devices d JOIN media_tally_facets t ON t.device_id = d.id WHERE ";

// Runs a single-number statement; 0 when it fails.
inline int64_t countOf(pg::Pool& pool, const std::string& sql, const std::vector<Where::Arg>& args,
                bool per_value = false) {
  pg::Query q(pool, sql);
  if (per_value) q.PlanForValues();
  bindAll(q, args);
  return q.Next() ? q.Int(0) : 0;
}

}  // namespace kestrum::db::pgbrowse
