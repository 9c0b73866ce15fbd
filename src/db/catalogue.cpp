// The store calls shared by both engines (see catalogue.h), each statement
// right above the call that runs it.

#include "db/catalogue.h"

#include "db/postgres/pg.h"
#include "db/postgres/store.h"
#include "db/rows.h"
#include "db/sqlite/sqlite.h"
#include "db/sqlite/store.h"
#include "util/uuid.h"

namespace kestrum::db {

// ---- users ----

constexpr const char* kUpsertUser =
    "INSERT INTO users (id, username, password_hash) VALUES (?, ?, ?) "
    "ON CONFLICT (username) DO UPDATE SET password_hash = excluded.password_hash";

// The new UUID is used only when the username is not yet in the table. On a conflict the existing
// row keeps its id and only its hash is replaced, so rows that refer to that user by id stay
// attached.
template <class E>
Error Catalogue<E>::UpsertUser(std::string_view username, std::string_view password_hash) const {
  return exec(*db_, kUpsertUser, util::NewUUID(), username, password_hash);
}

constexpr const char* kUserByName = "SELECT id, username, password_hash, created_at FROM users WHERE username = ?";

// An empty optional means no such user only when the error is empty too: a failed query also ends
// with Next() false, and q.error() tells the two apart. The other lookups here follow the same
// pattern, so callers must look at the error first.
template <class E>
Result<std::optional<User>> Catalogue<E>::GetUserByUsername(std::string_view username) const {
  std::optional<User> user;
  auto q = query(*db_, kUserByName, username);
  if (q.Next()) user = ReadUser(q);
  return {std::move(user), q.error()};
}

constexpr const char* kUserByID = "SELECT id, username, password_hash, created_at FROM users WHERE id = ?";

template <class E>
Result<std::optional<User>> Catalogue<E>::GetUserByID(std::string_view id) const {
  std::optional<User> user;
  auto q = query(*db_, kUserByID, id);
  if (q.Next()) user = ReadUser(q);
  return {std::move(user), q.error()};
}

// ---- devices (always matched on the owning user) ----

constexpr const char* kInsertDevice = "INSERT INTO devices (id, user_id, name, platform) VALUES (?, ?, ?, ?)";

template <class E>
Result<Device> Catalogue<E>::CreateDevice(std::string_view user_id, std::string_view name,
                                          std::string_view platform) const {
  // The insert names no creation time and the row is not read back, so the last field keeps its
  // default in the returned device. A caller that needs the stored time must call GetDevice or
  // ListDevices.
  Device d{util::NewUUID(), std::string(user_id), std::string(name), std::string(platform), {}};
  Error err = exec(*db_, kInsertDevice, d.ID, d.UserID, d.Name, d.Platform);
  return {std::move(d), err};
}

constexpr const char* kRenameDevice = "UPDATE devices SET name = ?, platform = ? WHERE id = ? AND user_id = ?";

// E::kInsertDeviceAt inserts the device unless another user holds its id,
// or one equal to it ignoring ASCII case, with ?1 id, ?2 user, ?3 name,
// ?4 platform, ?5 creation time.
template <class E>
Result<Device> Catalogue<E>::UpsertDevice(std::string_view user_id, std::string_view device_id,
                                          std::string_view name, std::string_view platform) const {
  // Without an id from the client there is nothing to match, so the device gets a fresh UUID and
  // goes in by the plain insert.
  if (device_id.empty()) return CreateDevice(user_id, name, platform);
  Device d{std::string(device_id), std::string(user_id), std::string(name), std::string(platform), {}};
  int64_t changed = 0;
  {
    // Matching on the user as well as the id keeps this from renaming another user's device. Both
    // engines count a matched row as changed even if the new values equal the old, so sending the
    // same name and platform again still gives 1 and skips the insert. The braces end this query
    // before the insert's begins.
    auto q = query(*db_, kRenameDevice, name, platform, device_id, user_id);
    if (Error err = q.Run()) return {std::move(d), err};
    changed = q.Changes();
  }
  // Zero has two meanings: the id is unknown, or it belongs to someone else. The insert settles
  // which: an unknown id adds one row, while an id held by another user adds none and becomes the
  // conflict below.
  if (changed == 0) {
    auto q = query(*db_, E::kInsertDeviceAt, device_id, user_id, name, platform, util::Time::Now());
    if (Error err = q.Run()) return {std::move(d), err};
    // Refused as a taken id is.
    if (q.Changes() == 0) return {std::move(d), Error(ErrorKind::kConflict, kDeviceIDTaken)};
  }
  return {std::move(d), Error()};
}

// E::kListDevices: the user's devices (?1), newest first.
template <class E>
Result<std::vector<Device>> Catalogue<E>::ListDevices(std::string_view user_id) const {
  // If the query fails partway, the devices read so far are returned along with the error, so a
  // list that comes with an error may be short.
  std::vector<Device> devices;
  auto q = query(*db_, E::kListDevices, user_id);
  while (q.Next()) devices.push_back(ReadDevice(q));
  return {std::move(devices), q.error()};
}

constexpr const char* kGetDevice =
    "SELECT id, user_id, name, platform, created_at FROM devices WHERE id = ? AND user_id = ?";

// A device of another user gives the same empty result as an id that does not exist.
template <class E>
Result<std::optional<Device>> Catalogue<E>::GetDevice(std::string_view device_id, std::string_view user_id) const {
  std::optional<Device> device;
  auto q = query(*db_, kGetDevice, device_id, user_id);
  if (q.Next()) device = ReadDevice(q);
  return {std::move(device), q.error()};
}

constexpr const char* kDeviceOwners = "SELECT id, user_id FROM devices";

// Takes no user and reads the whole table. Each pair is the device id first, then the id of its
// owner.
template <class E>
Result<std::vector<std::pair<std::string, std::string>>> Catalogue<E>::ListDeviceOwners() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = query(*db_, kDeviceOwners);
  while (q.Next()) out.emplace_back(q.Text(0), q.Text(1));
  return {std::move(out), q.error()};
}

constexpr const char* kDeleteDevice = "DELETE FROM devices WHERE id = ? AND user_id = ?";

template <class E>
Error Catalogue<E>::DeleteDevice(std::string_view device_id, std::string_view user_id) const {
  Error err = exec(*db_, kDeleteDevice, device_id, user_id);
  // Called whether or not the statement failed or matched a row, and after it has run, so that
  // whatever is read in response to the call comes after the delete.
  marks_->changed();
  return err;
}

// ---- single records ----

template <class E>
Result<std::optional<Media>> Catalogue<E>::GetMedia(std::string_view media_id, std::string_view user_id) const {
  // Built once per engine, on the first call; C++ makes that initialisation thread-safe. The
  // conditions rely on kMediaSelect naming the media table m and the devices table d.
  static const std::string sql = std::string(kMediaSelect) + " WHERE m.id = ? AND d.user_id = ?";
  std::optional<Media> media;
  auto q = query(*db_, sql, media_id, user_id);
  if (q.Next()) media = ReadMedia(q);
  return {std::move(media), q.error()};
}

// No row: the device is not the user's. A row of NULLs: it has no record
// of the asset.
constexpr const char* kAssetTarget =
    "SELECT m.id, m.thumbnail_path FROM devices d "
    "LEFT JOIN media m ON m.device_id = d.id AND m.external_id = ?3 WHERE d.id = ?1 AND d.user_id = ?2";

// The asset's id is tested in the join and not in WHERE, where it would drop the row of NULLs and
// make an owned device without the asset look like one the user does not own. The numbered
// parameters are needed because ?3 comes first in the text but is bound last.
template <class E>
Result<AssetTarget> Catalogue<E>::GetAssetTarget(std::string_view device_id, std::string_view user_id,
                                                 std::string_view external_id) const {
  AssetTarget t;
  auto q = query(*db_, kAssetTarget, device_id, user_id, external_id);
  if (q.Next()) {
    t.deviceOwned = true;
    // Column 0 is the media id, so NULL means that the join found nothing: deviceOwned stays true
    // and the other fields keep their defaults.
    if (!q.IsNull(0)) t = AssetTarget{true, q.Text(0), q.Text(1)};
  }
  return {std::move(t), q.error()};
}

// The owner is reached through the device, hence the subquery. An id that is unknown or another
// user's matches no row, which is not an error, so success does not prove that a record changed.
// The trash update works the same way.
constexpr const char* kUpdateLike =
    "UPDATE media SET is_liked = ? WHERE id = ? AND device_id IN (SELECT id FROM devices WHERE user_id = ?)";

template <class E>
Error Catalogue<E>::UpdateLike(std::string_view media_id, std::string_view user_id, bool liked) const {
  Error err = exec(*db_, kUpdateLike, liked, media_id, user_id);
  marks_->changed();
  return err;
}

constexpr const char* kUpdateTrash =
    "UPDATE media SET is_trashed = ? WHERE id = ? AND device_id IN (SELECT id FROM devices WHERE user_id = ?)";

template <class E>
Error Catalogue<E>::UpdateTrash(std::string_view media_id, std::string_view user_id, bool trashed) const {
  Error err = exec(*db_, kUpdateTrash, trashed, media_id, user_id);
  marks_->changed();
  return err;
}

constexpr const char* kDeleteMedia =
    "DELETE FROM media WHERE id = ? AND device_id IN (SELECT id FROM devices WHERE user_id = ?)";

// The record is read first because the caller gets it back and it can no longer be read once
// deleted. If the delete fails, the record is still returned with the error, so a filled value
// alone does not mean that the row is gone.
template <class E>
Result<std::optional<Media>> Catalogue<E>::DeleteMedia(std::string_view media_id, std::string_view user_id) const {
  Result<std::optional<Media>> found = GetMedia(media_id, user_id);
  // A failed lookup and a missing record both leave here as they are, with nothing deleted and the
  // marks not told.
  if (found.error || !found.value) return found;
  Error err = exec(*db_, kDeleteMedia, media_id, user_id);
  marks_->changed();
  return {std::move(found.value), err};
}

// ---- upload sessions ----

constexpr const char* kInsertSession =
    "INSERT INTO upload_sessions (id, media_id, total_chunks, file_size, filename) VALUES (?, ?, ?, ?, ?)";

template <class E>
Result<UploadSession> Catalogue<E>::CreateUploadSession(std::string_view media_id, std::string_view filename,
                                                        int64_t total_chunks, int64_t file_size) const {
  // The insert names neither the status nor the creation time. "pending" is set only on the
  // returned copy, so it has to agree with the status the table gives a new row.
  UploadSession s{util::NewUUID(), std::string(media_id), total_chunks, file_size, std::string(filename),
                  "pending", {}};
  Error err = exec(*db_, kInsertSession, s.ID, s.MediaID, s.TotalChunks, s.FileSize, s.Filename);
  return {std::move(s), err};
}

constexpr const char* kGetSession =
    "SELECT id, media_id, total_chunks, file_size, filename, status, created_at FROM upload_sessions WHERE id = ?";

template <class E>
Result<std::optional<UploadSession>> Catalogue<E>::GetUploadSession(std::string_view id) const {
  std::optional<UploadSession> s;
  auto q = query(*db_, kGetSession, id);
  if (q.Next()) s = ReadUploadSession(q);
  return {std::move(s), q.error()};
}

// The path, the flag and the size change in one statement, so no reader can see has_original set
// while the path is still the old one.
constexpr const char* kSetOriginal = "UPDATE media SET original_path = ?, has_original = 1, file_size = ? WHERE id = ?";

template <class E>
Error Catalogue<E>::SetMediaOriginal(std::string_view media_id, std::string_view original_path,
                                     int64_t file_size) const {
  return exec(*db_, kSetOriginal, original_path, file_size, media_id);
}

constexpr const char* kCompleteSession = "UPDATE upload_sessions SET status = 'complete' WHERE id = ?";

template <class E>
Error Catalogue<E>::CompleteUploadSession(std::string_view id) const {
  return exec(*db_, kCompleteSession, id);
}

// ---- digests (tables of their own, cascading from their owners) ----

constexpr const char* kRecordChunk =
    "INSERT INTO upload_chunks (upload_id, chunk_index, sha256, size) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (upload_id, chunk_index) DO UPDATE SET sha256 = excluded.sha256, size = excluded.size";

// Each upload has one row per chunk index. If chunk 3 arrives twice, the second digest and size
// replace the first instead of adding a row, so a resent chunk is harmless.
template <class E>
Error Catalogue<E>::RecordChunk(std::string_view upload_id, int64_t index, std::string_view sha256,
                                int64_t size) const {
  return exec(*db_, kRecordChunk, upload_id, index, sha256, size);
}

constexpr const char* kListChunks =
    "SELECT chunk_index, sha256, size FROM upload_chunks WHERE upload_id = ? ORDER BY chunk_index";

// Visits the chunks in ascending index order while the query is still open. An error can come
// after some visits were made, so whatever the visitor has gathered counts only once this returns
// without one.
template <class E>
Error Catalogue<E>::EachChunkDigest(std::string_view upload_id,
                                    const std::function<void(const ChunkDigest&)>& visit) const {
  auto q = query(*db_, kListChunks, upload_id);
  while (q.Next()) {
    // The digest is a view into the current row, not a copy. A visitor that wants to keep it past
    // its own call must copy the text.
    const ChunkDigest row{q.Int(0), q.TextView(1), q.Int(2)};
    // A malformed digest is skipped without an error and leaves a gap: with chunks 0, 1 and 2
    // stored and 1 malformed, the visitor sees 0 and 2. Visitors that need the full set must check
    // the indexes.
    if (IsDigestHex(row.Sha256)) visit(row);
  }
  return q.error();
}

constexpr const char* kRecordMedia =
    "INSERT INTO media_digests (media_id, sha256, original_path) VALUES (?, ?, ?) "
    "ON CONFLICT (media_id) DO UPDATE SET sha256 = excluded.sha256, original_path = excluded.original_path";
constexpr const char* kRecordUpload =
    "INSERT INTO upload_digests (upload_id, sha256) VALUES (?, ?) "
    "ON CONFLICT (upload_id) DO UPDATE SET sha256 = excluded.sha256";
constexpr const char* kDropChunks = "DELETE FROM upload_chunks WHERE upload_id = ?";

// The order matters: the chunk digests are dropped only after both whole-file digests are stored,
// so a failure at either insert leaves them in place. All three statements can be run again with
// the same result, so a call that failed midway can be repeated.
template <class E>
Error Catalogue<E>::RecordOriginalDigest(std::string_view upload_id, std::string_view media_id,
                                         std::string_view link, std::string_view sha256) const {
  if (Error err = exec(*db_, kRecordMedia, media_id, sha256, link)) return err;
  if (Error err = exec(*db_, kRecordUpload, upload_id, sha256)) return err;
  return exec(*db_, kDropChunks, upload_id);
}

constexpr const char* kGetUpload = "SELECT sha256 FROM upload_digests WHERE upload_id = ?";

// An empty string without an error means that no digest is recorded for the upload.
template <class E>
Result<std::string> Catalogue<E>::GetUploadDigest(std::string_view upload_id) const {
  std::string out;
  auto q = query(*db_, kGetUpload, upload_id);
  if (q.Next()) out = q.Text(0);
  return {std::move(out), q.error()};
}

// Rows are unique by media id, not by path, so several may share one path. LIMIT 1 takes one of
// them in no set order, which relies on rows with the same path having the same digest.
constexpr const char* kGetOriginal = "SELECT sha256 FROM media_digests WHERE original_path = ? LIMIT 1";

template <class E>
Result<std::string> Catalogue<E>::GetOriginalDigest(std::string_view link) const {
  std::string out;
  auto q = query(*db_, kGetOriginal, link);
  if (q.Next()) out = q.Text(0);
  return {std::move(out), q.error()};
}

// ---- settings ----

constexpr const char* kGetSetting = "SELECT value FROM settings WHERE key = ?";

// A key stored with an empty value gives an optional holding an empty string; only a missing key
// or a failure gives nullopt.
template <class E>
Result<std::optional<std::string>> Catalogue<E>::GetSetting(std::string_view key) const {
  auto q = query(*db_, kGetSetting, key);
  if (q.Next()) return {q.Text(0), Error()};
  return {std::nullopt, q.error()};
}

constexpr const char* kPutSetting =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

template <class E>
Error Catalogue<E>::PutSetting(std::string_view key, std::string_view value) const {
  return exec(*db_, kPutSetting, key, value);
}

// ---- the pool and the marks ----

template <class E>
double Catalogue<E>::PoolWaitSeconds() const {
  // Converts to seconds as a double, keeping the fraction: 2,500,000,000 ns gives 2.5.
  return static_cast<double>(db_->WaitNanoseconds()) * 1e-9;
}

// Const although it changes the stride, because the change is made in the object marks_ points to
// and not in the catalogue itself.
template <class E>
void Catalogue<E>::SetListingStride(int64_t stride) const {
  marks_->setStride(stride);
}

// The method bodies are in this source file, so other files can link only against the engines
// instantiated here. A further engine needs its own line, and must supply kInsertDeviceAt and
// kListDevices.
template class Catalogue<SQLiteEngine>;
template class Catalogue<PostgresEngine>;

}  // namespace kestrum::db
