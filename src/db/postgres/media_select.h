#pragma once
// The shared read of media records (see the SQLite store's of the same
// name): every query that returns Media rows starts with mediaSelect and
// appends its own " WHERE ...", then reads each row with scanMedia.

#include "db/postgres/pg.h"
#include "db/types.h"

namespace kestrum::db::pg {

extern const char* const mediaSelect;
// The columns alone (media m, devices d), for a statement of another shape.
extern const char* const mediaColumns;

// The columns scanMedia reads (0 to kMediaColumnCount - 1).
constexpr int kMediaColumnCount = 30;

Media scanMedia(const Query& q);

}  // namespace kestrum::db::pg
