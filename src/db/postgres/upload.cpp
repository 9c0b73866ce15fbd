// The expiry of upload sessions (the other session calls, and the digests,
// are shared: see catalogue.cpp).

#include "db/postgres/pg.h"
#include "db/postgres/store.h"

namespace kestrum::db {
namespace {

// created_at is UTC text of the SQLite form, so the cut-off is made the same
// way; the pending sessions go in one statement, which a finalize running
// at the same moment on another node either precedes or follows.
constexpr const char* kDeleteExpired =
    "DELETE FROM upload_sessions WHERE status = 'pending' AND created_at < "
    "to_char(now() AT TIME ZONE 'UTC' - make_interval(secs => $1), 'YYYY-MM-DD HH24:MI:SS') "
    "RETURNING id";

}  // namespace

// With max_age_seconds 3600 at 10:00:00 UTC the cut-off is 09:00:00: a pending session made at
// 08:59:59 goes, one made at exactly 09:00:00 stays.
Result<std::vector<std::string>> PostgresDB::DeleteExpiredUploadSessions(int64_t max_age_seconds) const {
  std::vector<std::string> deleted;
  pg::Query q = pg::query(*db_, kDeleteExpired, max_age_seconds);
  while (q.Next()) deleted.push_back(q.Text(0));
  // A failed read gives no ids at all rather than part of the list.
  if (q.error()) return {{}, q.error()};
  return {std::move(deleted), Error()};
}

}  // namespace kestrum::db
