// Digests of staged chunks and of joined originals.


#include "db/sqlite/store.h"
#include "db/sqlite/sqlite.h"

namespace kestrum::db {
namespace {

// Stores SHA-256 digests per chunk while an upload is staged, then per upload and per media record
// once it is joined. Each insert is an upsert, so repeating a write for the same key replaces the
// row instead of failing.
constexpr const char* kRecordChunk =
    "INSERT INTO upload_chunks (upload_id, chunk_index, sha256, size) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(upload_id, chunk_index) DO UPDATE SET sha256 = excluded.sha256, size = excluded.size";
constexpr const char* kListChunks =
    "SELECT chunk_index, sha256, size FROM upload_chunks WHERE upload_id = ? ORDER BY chunk_index";
constexpr const char* kRecordUpload =
    "INSERT INTO upload_digests (upload_id, sha256) VALUES (?, ?) "
    "ON CONFLICT(upload_id) DO UPDATE SET sha256 = excluded.sha256";
constexpr const char* kRecordMedia =
    "INSERT INTO media_digests (media_id, sha256, original_path) VALUES (?, ?, ?) "
    "ON CONFLICT(media_id) DO UPDATE SET sha256 = excluded.sha256, original_path = excluded.original_path";
constexpr const char* kDropChunks = "DELETE FROM upload_chunks WHERE upload_id = ?";
constexpr const char* kGetUpload = "SELECT sha256 FROM upload_digests WHERE upload_id = ?";
// Conflicts are resolved on media_id, not on the path, so the upsert itself lets two media ids
// name one path; a single row is enough here.
constexpr const char* kGetOriginal = "SELECT sha256 FROM media_digests WHERE original_path = ? LIMIT 1";

}  // namespace

Error SQLiteDB::RecordChunk(std::string_view upload_id, int64_t index, std::string_view sha256, int64_t size) const {
  return exec(*db_, kRecordChunk, upload_id, index, sha256, size);
}

// Visits rows in ascending chunk_index. A row whose digest fails IsDigestHex is skipped silently,
// so a caller needing every chunk must check the indexes it receives.
Error SQLiteDB::EachChunkDigest(std::string_view upload_id, const std::function<void(const ChunkDigest&)>& visit) const {
  Query q = query(*db_, kListChunks, upload_id);
  while (q.Next()) {
    const ChunkDigest row{q.Int(0), q.TextView(1), q.Int(2)};
    if (IsDigestHex(row.Sha256)) visit(row);
  }
  // Next also ends the loop on failure, so visit may already have seen some rows when an error is
  // returned.
  return q.error();
}

Error SQLiteDB::RecordOriginalDigest(std::string_view upload_id, std::string_view media_id, std::string_view link,
                               std::string_view sha256) const {
  if (Error err = exec(*db_, kRecordMedia, media_id, sha256, link)) return err;
  if (Error err = exec(*db_, kRecordUpload, upload_id, sha256)) return err;
  // Last on purpose: if either write above fails, the chunk digests remain and the call can be
  // repeated.
  return exec(*db_, kDropChunks, upload_id);
}

// An unknown upload gives an empty string without an error.
Result<std::string> SQLiteDB::GetUploadDigest(std::string_view upload_id) const {
  std::string out;
  Query q = query(*db_, kGetUpload, upload_id);
  if (q.Next()) out = q.Text(0);
  return {std::move(out), q.error()};
}

Result<std::string> SQLiteDB::GetOriginalDigest(std::string_view link) const {
  std::string out;
  Query q = query(*db_, kGetOriginal, link);
  if (q.Next()) out = q.Text(0);
  return {std::move(out), q.error()};
}

}  // namespace kestrum::db
