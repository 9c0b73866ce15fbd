// Upload sessions.

#include "db/sqlite/store.h"
#include "db/sqlite/sqlite.h"
#include "util/uuid.h"

namespace kestrum::db {
namespace {

constexpr const char* kInsertSession =
    "INSERT INTO upload_sessions (id, media_id, total_chunks, file_size, filename) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr const char* kGetSession =
    "SELECT id, media_id, total_chunks, file_size, filename, status, created_at "
    "FROM upload_sessions WHERE id = ?";
// Path, flag and size change in one statement, so a reader never sees has_original set without its
// path.
constexpr const char* kSetOriginal =
    "UPDATE media SET original_path = ?, has_original = 1, file_size = ? WHERE id = ?";
constexpr const char* kCompleteSession =
    "UPDATE upload_sessions SET status = 'complete' WHERE id = ?";

// created_at is SQLite's CURRENT_TIMESTAMP (UTC), so the cut-off is too.
constexpr const char* kExpiredSessions =
    "SELECT id FROM upload_sessions WHERE status = 'pending' AND created_at < datetime('now', ?)";
// Rows in upload_chunks and upload_digests go with the session through their ON DELETE CASCADE.
constexpr const char* kDeletePendingSession = "DELETE FROM upload_sessions WHERE id = ? AND status = 'pending'";

}  // namespace

Result<UploadSession> SQLiteDB::CreateUploadSession(std::string_view media_id, std::string_view filename,
                                              int64_t total_chunks, int64_t file_size) const {
  // The insert leaves status and created_at to the table's defaults. The returned copy repeats the
  // "pending" default but has no creation time; GetUploadSession reads the stored one.
  UploadSession s{util::NewUUID(), std::string(media_id), total_chunks, file_size,
                  std::string(filename), "pending", {}};
  Error err = exec(*db_, kInsertSession, s.ID, s.MediaID, s.TotalChunks, s.FileSize, s.Filename);
  return {std::move(s), err};
}

Result<std::optional<UploadSession>> SQLiteDB::GetUploadSession(std::string_view id) const {
  std::optional<UploadSession> s;
  Query q = query(*db_, kGetSession, id);
  // An unknown id gives nullopt with no error; a failed query gives nullopt with the error set.
  if (q.Next()) {
    s = UploadSession{q.Text(0), q.Text(1), q.Int(2), q.Int(3), q.Text(4), q.Text(5), q.Time(6)};
  }
  return {std::move(s), q.error()};
}

Error SQLiteDB::SetMediaOriginal(std::string_view media_id, std::string_view original_path,
                           int64_t file_size) const {
  return exec(*db_, kSetOriginal, original_path, file_size, media_id);
}

Error SQLiteDB::CompleteUploadSession(std::string_view id) const {
  // An id that matches no session updates nothing and still returns no error.
  return exec(*db_, kCompleteSession, id);
}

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
