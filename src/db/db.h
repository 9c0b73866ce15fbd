#pragma once
// DB is the metadata store: users, devices, media records and upload
// sessions in one SQLite database file.
//
// One DB is made at start-up (New, then Init) and shared by every request
// thread; all operations are safe to call concurrently. Each statement runs
// on a connection lent by an internal pool (at most 8 open, 4 kept idle;
// callers beyond 8 wait), in auto-commit mode. Operations made of two
// statements (upsert then read back, read then delete) are not atomic.
//
// Errors are SQLite's own texts, unchanged ("FOREIGN KEY constraint failed",
// "UNIQUE constraint failed: devices.id", "database is locked"). A lookup
// that matches no row gives nullopt and no error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/types.h"
#include "util/result.h"

namespace kestrum::db {

class Pool;
class ListingMarks;

class DB {
 public:
  // Prepares the pool for the database file at path. Opens nothing: a file
  // that cannot be opened is reported by the first statement (Init).
  static Result<std::unique_ptr<DB>> New(const std::string& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Brings the schema up to date: creates missing tables and indexes, adds
  // missing media columns. Never drops or changes anything. Call once, before
  // any other operation.
  Error Init() const;

  // Closes the pool. Connections on loan close when given back; operations
  // after Close fail.
  Error Close() const;

  // ---- users ----

  // Creates the user, or replaces the hash of an existing one (which keeps
  // its id and created_at).
  Error UpsertUser(std::string_view username, std::string_view password_hash) const;
  Result<std::optional<User>> GetUserByUsername(std::string_view username) const;
  Result<std::optional<User>> GetUserByID(std::string_view id) const;

  // ---- devices (always matched on the owning user) ----

  // Inserts a device with a new random id. The returned CreatedAt is zero.
  Result<Device> CreateDevice(std::string_view user_id, std::string_view name,
                              std::string_view platform) const;
  // Empty device_id: CreateDevice. Otherwise renames the user's device with
  // that id, or inserts it (created_at = now, local offset) when the user has
  // none. An id held by another user's device fails on its primary key. The
  // returned CreatedAt is zero.
  Result<Device> UpsertDevice(std::string_view user_id, std::string_view device_id,
                              std::string_view name, std::string_view platform) const;
  // Newest first.
  Result<std::vector<Device>> ListDevices(std::string_view user_id) const;
  Result<std::optional<Device>> GetDevice(std::string_view device_id,
                                          std::string_view user_id) const;
  // Every device's id and its owner's id, in no particular order.
  Result<std::vector<std::pair<std::string, std::string>>> ListDeviceOwners() const;
  // Cascades to the device's media and their upload sessions. Deleting
  // nothing is no error.
  Error DeleteDevice(std::string_view device_id, std::string_view user_id) const;

  // ---- media records ----

  // Files the record (a new random id when m.ID is empty). When the device
  // already has a record with m.ExternalID that record is updated instead:
  // thumbnail and dimensions are replaced; position, place names and exif
  // data only where the new value is present; everything else stays. Returns
  // the id of the stored record (the existing one after an update).
  Result<std::string> CreateMedia(const Media& m) const;
  // The user's record, or nullopt (also for another user's record).
  Result<std::optional<Media>> GetMedia(std::string_view media_id, std::string_view user_id) const;
  // The state of the device's asset; an empty mediaID when there is none.
  Result<state> GetMediaByExternal(std::string_view device_id, std::string_view external_id) const;
  // Set a mark on the user's record; an unknown id changes nothing and is no
  // error.
  Error UpdateLike(std::string_view media_id, std::string_view user_id, bool liked) const;
  Error UpdateTrash(std::string_view media_id, std::string_view user_id, bool trashed) const;
  // Deletes the user's record and gives it back as it was, so the caller can
  // remove its files; nullopt when the user has no such record.
  Result<std::optional<Media>> DeleteMedia(std::string_view media_id,
                                           std::string_view user_id) const;
  // Deletes the user's trashed records and gives back those read before the
  // delete. When the read fails nothing is deleted.
  Result<std::vector<Media>> EmptyTrash(std::string_view user_id) const;
  // One statement for the whole batch, so the batch is bounded by SQLite's
  // bound-argument limit less one ("too many SQL variables"). NeedMedia: the
  // requested ids with no record, in request order, duplicates kept.
  // NeedOriginal: external id -> media id of records without their original.
  Result<SyncCheckResult> SyncCheck(std::string_view device_id,
                                    const std::vector<std::string>& external_ids) const;

  // ---- browsing ----

  // One page of the user's records that match the filter, newest capture
  // first (by the stored capture-time text, i.e. the client's local clock),
  // and the number of matching records on all pages. Count and page are two
  // reads: a write between them can make them disagree. A failed count is
  // not reported (total 0, the page still runs); a failed page read is, with
  // no items and total 0. Records with equal capture times keep one stable
  // order from page to page.
  Result<ListResult> ListMedia(MediaFilter filter) const;

  // The user's library summary. Each figure honours part of the filter:
  //   Years                               user, trashed, liked, type, device
  //   Cities, Addresses, LocationCount    the above, year, month
  //   Photo/Video/LivePhotoCount          user, trashed, liked
  //   DeviceCounts                        user, trashed, liked, type
  //   Total, LikedCount, TrashedCount     user only
  // Runs six query groups on threads of their own and returns after all have
  // ended. A failed Years, Cities or Addresses read fails the call (the first
  // failure wins); a failed count reads 0 and failed device counts read as
  // none.
  Result<MediaMeta> GetMeta(MediaFilter filter) const;

  // Records between two listing marks, which let deep pages seek instead of
  // step (see listing_marks.h). Tests set small strides; drops every mark.
  void SetListingStride(int64_t stride) const;

  // Every media record in the store, trashed ones included, from the
  // per-device tally the triggers keep (no scan of the media table).
  Result<int64_t> CountMediaRecords() const;

  // ---- upload sessions ----

  // Inserts a "pending" session with a new random id. The record comes back
  // even when the insert fails (look at the error first); its CreatedAt is
  // zero.
  Result<UploadSession> CreateUploadSession(std::string_view media_id, std::string_view filename,
                                            int64_t total_chunks, int64_t file_size) const;
  Result<std::optional<UploadSession>> GetUploadSession(std::string_view id) const;
  // Records the arrived original on the media record (not scoped to a user;
  // the caller has checked ownership). An unknown id is no error.
  Error SetMediaOriginal(std::string_view media_id, std::string_view original_path,
                         int64_t file_size) const;
  // Marks the session "complete". An unknown id is no error.
  Error CompleteUploadSession(std::string_view id) const;
  // Deletes the pending sessions created more than max_age_seconds ago and
  // gives back their ids (their staged chunks are the caller's to remove).
  Result<std::vector<std::string>> DeleteExpiredUploadSessions(int64_t max_age_seconds) const;

  // ---- digests (tables of their own, cascading from their owners) ----

  // Records (or replaces) a staged chunk's SHA-256 (lower-case hex) and size.
  Error RecordChunk(std::string_view upload_id, int64_t index, std::string_view sha256, int64_t size) const;
  // Shows the session's recorded chunks to visit, ascending by index,
  // without gathering them (an inventory has thousands). A row whose text
  // is not 64 lower-case hex digits is left out: that chunk then counts as
  // missing, and sending it again writes a sound row.
  Error EachChunkDigest(std::string_view upload_id, const std::function<void(const ChunkDigest&)>& visit) const;
  // A finalized session: the original's digest is recorded for the session
  // and for its media record (with the original's link, which is how files
  // are looked up when served), and the chunk rows go with the chunks.
  Error RecordOriginalDigest(std::string_view upload_id, std::string_view media_id, std::string_view link,
                             std::string_view sha256) const;
  // The digest recorded when the session completed; empty when none.
  Result<std::string> GetUploadDigest(std::string_view upload_id) const;
  // The digest of the original at this link; empty when none is recorded.
  Result<std::string> GetOriginalDigest(std::string_view link) const;

  // Total time callers have waited for a free pooled connection, in
  // seconds, since the DB was made. Lock-free; any thread.
  double PoolWaitSeconds() const;

  // Writes a consistent copy of the whole database to a new file at path
  // (VACUUM INTO), while other connections go on reading and writing.
  Error CopyTo(const std::string& path) const;

  // ---- settings: facts about the installation, one text per key ----

  // The value stored under key, or nullopt.
  Result<std::optional<std::string>> GetSetting(std::string_view key) const;
  // Stores value under key, replacing any earlier value.
  Error PutSetting(std::string_view key, std::string_view value) const;

 private:
  explicit DB(std::unique_ptr<Pool> pool);

  std::unique_ptr<Pool> db_;
  std::unique_ptr<ListingMarks> marks_;
};

}  // namespace kestrum::db
