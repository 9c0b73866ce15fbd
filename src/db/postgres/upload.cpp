// Upload sessions and the digests of chunks and originals.

#include "db/postgres/pg.h"
#include "db/postgres/store.h"
#include "util/uuid.h"

namespace kestrum::db {
namespace {

// Keeps the state of chunked uploads in PostgreSQL, from the opening of a session to the digest of
// the finished original. A session row starts pending and is either completed or deleted once too
// old, while each chunk's digest is filed under the upload's id and chunk index. When the
// original's digest is recorded it is stored by media and by upload, and the chunk rows then go.
// Every method sends its statements through the shared pool and hands database errors back to its
// caller.
constexpr const char* kInsertSession =
    "INSERT INTO upload_sessions (id, media_id, total_chunks, file_size, filename) "
    "VALUES ($1, $2, $3, $4, $5)";
constexpr const char* kGetSession =
    "SELECT id, media_id, total_chunks, file_size, filename, status, created_at "
    "FROM upload_sessions WHERE id = $1";
constexpr const char* kSetOriginal =
    "UPDATE media SET original_path = $1, has_original = 1, file_size = $2 WHERE id = $3";
constexpr const char* kCompleteSession =
    "UPDATE upload_sessions SET status = 'complete' WHERE id = $1";
// created_at is UTC text of the SQLite form, so the cut-off is made the same
// way; the pending sessions go in one statement, which a finalize running
// at the same moment on another node either precedes or follows.
constexpr const char* kDeleteExpired =
    "DELETE FROM upload_sessions WHERE status = 'pending' AND created_at < "
    "to_char(now() AT TIME ZONE 'UTC' - make_interval(secs => $1), 'YYYY-MM-DD HH24:MI:SS') "
    "RETURNING id";

// A chunk recorded again replaces its earlier row: chunk 3 sent twice leaves one row, with the
// second digest and size.
constexpr const char* kRecordChunk =
    "INSERT INTO upload_chunks (upload_id, chunk_index, sha256, size) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (upload_id, chunk_index) DO UPDATE SET sha256 = EXCLUDED.sha256, size = EXCLUDED.size";
constexpr const char* kListChunks =
    "SELECT chunk_index, sha256, size FROM upload_chunks WHERE upload_id = $1 ORDER BY chunk_index";
constexpr const char* kRecordUpload =
    "INSERT INTO upload_digests (upload_id, sha256) VALUES ($1, $2) "
    "ON CONFLICT (upload_id) DO UPDATE SET sha256 = EXCLUDED.sha256";
// One row per media, so recording a new original also moves the row to the new path, and a lookup
// by the old path no longer finds it.
constexpr const char* kRecordMedia =
    "INSERT INTO media_digests (media_id, sha256, original_path) VALUES ($1, $2, $3) "
    "ON CONFLICT (media_id) DO UPDATE SET sha256 = EXCLUDED.sha256, original_path = EXCLUDED.original_path";
constexpr const char* kDropChunks = "DELETE FROM upload_chunks WHERE upload_id = $1";
constexpr const char* kGetUpload = "SELECT sha256 FROM upload_digests WHERE upload_id = $1";
// The key is media_id, so several media may carry the same path; one row is enough.
constexpr const char* kGetOriginal = "SELECT sha256 FROM media_digests WHERE original_path = $1 LIMIT 1";

}  // namespace

Result<UploadSession> PostgresDB::CreateUploadSession(std::string_view media_id, std::string_view filename,
                                                      int64_t total_chunks, int64_t file_size) const {
  // The insert names neither status nor created_at, which the table fills in. The returned session
  // says pending and leaves its creation time unset; GetUploadSession reads the stored one.
  UploadSession s{util::NewUUID(), std::string(media_id), total_chunks, file_size,
                  std::string(filename), "pending", {}};
  Error err = pg::exec(*db_, kInsertSession, s.ID, s.MediaID, s.TotalChunks, s.FileSize, s.Filename);
  return {std::move(s), err};
}

Result<std::optional<UploadSession>> PostgresDB::GetUploadSession(std::string_view id) const {
  std::optional<UploadSession> s;
  pg::Query q = pg::query(*db_, kGetSession, id);
  if (q.Next()) {
    s = UploadSession{q.Text(0), q.Text(1), q.Int(2), q.Int(3), q.Text(4), q.Text(5), q.Time(6)};
  }
  return {std::move(s), q.error()};
}

Error PostgresDB::SetMediaOriginal(std::string_view media_id, std::string_view original_path,
                                   int64_t file_size) const {
  // Arguments follow the statement's $1 to $3, not the parameter order: the media id comes last.
  return pg::exec(*db_, kSetOriginal, original_path, file_size, media_id);
}

Error PostgresDB::CompleteUploadSession(std::string_view id) const {
  return pg::exec(*db_, kCompleteSession, id);
}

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

Error PostgresDB::RecordChunk(std::string_view upload_id, int64_t index, std::string_view sha256,
                              int64_t size) const {
  return pg::exec(*db_, kRecordChunk, upload_id, index, sha256, size);
}

Error PostgresDB::EachChunkDigest(std::string_view upload_id,
                                  const std::function<void(const ChunkDigest&)>& visit) const {
  pg::Query q = pg::query(*db_, kListChunks, upload_id);
  // Rows are visited in index order while the query is open, so an error may come after some
  // visits: the caller must check the result before relying on what it gathered.
  while (q.Next()) {
    const ChunkDigest row{q.Int(0), q.TextView(1), q.Int(2)};
    // A row whose digest is not well formed is passed over without an error, so the visitor may
    // see indexes 0 and 2 but not 1.
    if (IsDigestHex(row.Sha256)) visit(row);
  }
  return q.error();
}

Error PostgresDB::RecordOriginalDigest(std::string_view upload_id, std::string_view media_id,
                                       std::string_view link, std::string_view sha256) const {
  // Three separate statements, the chunk rows last: if either digest fails to be stored, the chunk
  // digests are still there, and the upserts let the whole call be repeated.
  if (Error err = pg::exec(*db_, kRecordMedia, media_id, sha256, link)) return err;
  if (Error err = pg::exec(*db_, kRecordUpload, upload_id, sha256)) return err;
  return pg::exec(*db_, kDropChunks, upload_id);
}

Result<std::string> PostgresDB::GetUploadDigest(std::string_view upload_id) const {
  std::string out;
  pg::Query q = pg::query(*db_, kGetUpload, upload_id);
  // No row leaves the text empty with no error, which is how an unrecorded digest reads.
  if (q.Next()) out = q.Text(0);
  return {std::move(out), q.error()};
}

Result<std::string> PostgresDB::GetOriginalDigest(std::string_view link) const {
  std::string out;
  pg::Query q = pg::query(*db_, kGetOriginal, link);
  if (q.Next()) out = q.Text(0);
  return {std::move(out), q.error()};
}

}  // namespace kestrum::db
