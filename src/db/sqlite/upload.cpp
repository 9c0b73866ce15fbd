// The expiry of upload sessions (the other session calls are shared: see
// catalogue.cpp).

#include "db/sqlite/store.h"
#include "db/sqlite/sqlite.h"

namespace kestrum::db {
namespace {

// created_at is SQLite's CURRENT_TIMESTAMP (UTC), so the cut-off is too.
constexpr const char* kExpiredSessions =
    "SELECT id FROM upload_sessions WHERE status = 'pending' AND created_at < datetime('now', ?)";
// Rows in upload_chunks and upload_digests go with the session through their ON DELETE CASCADE.
constexpr const char* kDeletePendingSession = "DELETE FROM upload_sessions WHERE id = ? AND status = 'pending'";

}  // namespace

Result<std::vector<std::string>> SQLiteDB::DeleteExpiredUploadSessions(int64_t max_age_seconds) const {
  std::vector<std::string> expired;
  {
    // Builds a modifier for datetime('now', ?): 3600 becomes "-3600 seconds", a cut-off one hour
    // ago. Both sides of the comparison are text in the same layout, so text order is time order.
    std::string age = "-";
    age += std::to_string(max_age_seconds);
    age += " seconds";
    // The ids are gathered first and the block ends this query, so its connection is back in the
    // pool before the deletes below lease theirs.
    Query q = query(*db_, kExpiredSessions, age);
    while (q.Next()) expired.push_back(q.Text(0));
    if (Error err = q.error()) return {{}, err};
  }
  std::vector<std::string> deleted;
  for (const std::string& id : expired) {
    Query q = query(*db_, kDeletePendingSession, id);
    // Each delete commits by itself. On a failure the ids already removed are returned with the
    // error, since those rows are gone and a later call would not report them again.
    if (Error err = q.Run()) return {std::move(deleted), err};
    // A finalize that completed it meanwhile keeps it.
    if (q.Changes() > 0) deleted.push_back(id);
  }
  return {std::move(deleted), Error()};
}

}  // namespace kestrum::db
