#pragma once
// The shared read of media records: every query that returns Media rows
// starts with mediaSelect and appends its own " WHERE ..." to it, then reads
// each row with scanMedia. Internal to db/.

#include "db/sqlite/sqlite.h"
#include "db/types.h"

namespace kestrum::db {

// The thirty columns scanMedia reads, in its order, joined with the owning
// device (which supplies name and platform, and holds a read to one user
// through d.user_id).
extern const char* const mediaSelect;

// Reads the current row of a query over mediaSelect. Flags are true only for
// a stored 1; NULL coordinates become absent; the URL fields are copies of
// the paths.
Media scanMedia(const Query& q);

}  // namespace kestrum::db
