#pragma once
// DB is the metadata store: users, devices, media records and upload
// sessions. It is the one interface the rest of the server speaks to; its
// engines live below it, each in a folder of its own with all of its SQL:
// db/sqlite/ (one database file, the default) and db/postgres/ (a shared
// catalogue for several server processes).
//
// One DB is made at start-up (Open, then Init) and shared by every request
// thread; all operations are safe to call concurrently. Each statement runs
// on a connection lent by an internal pool (callers beyond its size wait),
// in auto-commit mode. Operations made of two statements (upsert then read
// back, read then delete) are not atomic.
//
// Every engine answers with the same values and the same error texts, which
// are SQLite's own ("FOREIGN KEY constraint failed", "UNIQUE constraint
// failed: devices.id", "database is locked"), and each error carries its
// kind (util/result.h), which is what callers branch on: kConflict for a
// taken key, kForeignKey for a missing owner, kBusy and kUnavailable for a
// catalogue that is held or out of reach (worth trying again), kInvalid for
// a value the catalogue cannot hold. A lookup that matches no row gives
// nullopt and no error.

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

// What UpsertDevice answers for a device id another user holds (SQLite's
// text for the primary key, which PostgreSQL's is translated to).
inline constexpr const char* kDeviceIDTaken = "UNIQUE constraint failed: devices.id";

// Where the catalogue lives.
struct Location {
  // A postgresql:// (or postgres://) URL puts the catalogue in PostgreSQL;
  // empty means the SQLite file below.
  std::string url;
  std::string file;
  // Connections each process may hold open.
  int pool = 8;
};

class DB {
 public:
  // The store at where, not yet initialised. A URL of another scheme is an
  // error; a database that cannot be reached is reported by Init.
  static Result<std::unique_ptr<DB>> Open(const Location& where);
  // The SQLite store in the file at path. Opens nothing: a file that cannot
  // be opened is reported by the first statement (Init).
  static Result<std::unique_ptr<DB>> New(const std::string& path);
  virtual ~DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Brings the schema up to date: creates missing tables and indexes, adds
  // missing media columns. Never drops or changes anything. Call once, before
  // any other operation.
  virtual Error Init() const = 0;

  // Closes the pool. Connections on loan close when given back; operations
  // after Close fail.
  virtual Error Close() const = 0;

  // True when other server processes share this catalogue (PostgreSQL):
  // nothing read from it may then be kept in memory across requests, and
  // files another process may be writing are not this process's to sweep.
  virtual bool Shared() const { return false; }

  // Told of every device deleted through any process sharing the catalogue
  // (see WatchDevices).
  class DeviceWatch {
   public:
    virtual ~DeviceWatch() = default;
    // The device is gone: its deletion has committed.
    virtual void DeviceDeleted(std::string_view device_id) = 0;
    // true: every deletion from now on is told. false: deletions may go
    // untold until the next true (the watch broke); anything kept on the
    // strength of this watch must go.
    virtual void Watching(bool live) = 0;
  };
  // Tells watch (nullptr: nobody any more) of every device deleted through
  // a process sharing the catalogue; false when this store cannot, which is
  // also the answer of a catalogue no other process shares. Calls come from
  // a thread of the store's, one at a time, and none after a call with
  // nullptr returned.
  virtual bool WatchDevices(DeviceWatch* /*watch*/) const { return false; }

  // Runs work unless another process sharing the catalogue is running work
  // of the same name right now; gives whether it ran. Periodic maintenance
  // goes through here so that it runs on one process at a time.
  virtual Result<bool> Exclusive(std::string_view /*name*/, const std::function<void()>& work) const {
    work();
    return {true, Error()};
  }

  // ---- users ----

  // Creates the user, or replaces the hash of an existing one (which keeps
  // its id and created_at).
  virtual Error UpsertUser(std::string_view username, std::string_view password_hash) const = 0;
  virtual Result<std::optional<User>> GetUserByUsername(std::string_view username) const = 0;
  virtual Result<std::optional<User>> GetUserByID(std::string_view id) const = 0;

  // ---- devices (always matched on the owning user) ----

  // Inserts a device with a new random id. The returned CreatedAt is zero.
  virtual Result<Device> CreateDevice(std::string_view user_id, std::string_view name,
                              std::string_view platform) const = 0;
  // Empty device_id: CreateDevice. Otherwise renames the user's device with
  // that id, or inserts it (created_at = now, local offset) when the user has
  // none. An id held by another user's device, or equal to one ignoring
  // ASCII case (on a case-insensitive volume the two would share one
  // directory), fails with kDeviceIDTaken, the primary key's own text. The
  // returned CreatedAt is zero.
  virtual Result<Device> UpsertDevice(std::string_view user_id, std::string_view device_id,
                              std::string_view name, std::string_view platform) const = 0;
  // Newest first.
  virtual Result<std::vector<Device>> ListDevices(std::string_view user_id) const = 0;
  virtual Result<std::optional<Device>> GetDevice(std::string_view device_id,
                                          std::string_view user_id) const = 0;
  // Every device's id and its owner's id, in no particular order.
  virtual Result<std::vector<std::pair<std::string, std::string>>> ListDeviceOwners() const = 0;
  // Cascades to the device's media and their upload sessions. Deleting
  // nothing is no error.
  virtual Error DeleteDevice(std::string_view device_id, std::string_view user_id) const = 0;

  // ---- media records ----

  // Files the record (a new random id when m.ID is empty). When the device
  // already has a record with m.ExternalID that record is updated instead:
  // thumbnail and dimensions are replaced; position, place names and exif
  // data only where the new value is present; everything else stays. Returns
  // the id of the stored record (the existing one after an update). A new
  // record whose id another record holds fails with kConflict (the device
  // and external id never clash: they update).
  virtual Result<std::string> CreateMedia(const Media& m) const = 0;
  // The user's record, or nullopt (also for another user's record).
  virtual Result<std::optional<Media>> GetMedia(std::string_view media_id, std::string_view user_id) const = 0;
  // Registration's reads in one: the device checked against its owner and
  // the asset's record looked up on it.
  virtual Result<AssetTarget> GetAssetTarget(std::string_view device_id, std::string_view user_id,
                                             std::string_view external_id) const = 0;
  // Set a mark on the user's record; an unknown id changes nothing and is no
  // error.
  virtual Error UpdateLike(std::string_view media_id, std::string_view user_id, bool liked) const = 0;
  virtual Error UpdateTrash(std::string_view media_id, std::string_view user_id, bool trashed) const = 0;
  // Deletes the user's record and gives it back as it was, so the caller can
  // remove its files; nullopt when the user has no such record.
  virtual Result<std::optional<Media>> DeleteMedia(std::string_view media_id,
                                           std::string_view user_id) const = 0;
  // Deletes the user's trashed records and gives back those read before the
  // delete. When the read fails nothing is deleted.
  virtual Result<std::vector<Media>> EmptyTrash(std::string_view user_id) const = 0;
  // One statement for the whole batch, so the batch is bounded by SQLite's
  // bound-argument limit less one ("too many SQL variables"). NeedMedia: the
  // requested ids with no record, in request order, duplicates kept.
  // NeedOriginal: external id -> media id of records without their original.
  virtual Result<SyncCheckResult> SyncCheck(std::string_view device_id,
                                    const std::vector<std::string>& external_ids) const = 0;

  // ---- browsing ----

  // One page of the user's records that match the filter, newest capture
  // first (by the stored capture-time text, i.e. the client's local clock),
  // and the number of matching records on all pages. Count and page are two
  // reads: a write between them can make them disagree. A failed count is
  // not reported (total 0, the page still runs); a failed page read is, with
  // no items and total 0. Records with equal capture times keep one stable
  // order from page to page.
  virtual Result<ListResult> ListMedia(MediaFilter filter) const = 0;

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
  virtual Result<MediaMeta> GetMeta(MediaFilter filter) const = 0;

  // Every media record in the store, trashed ones included, from the
  // per-device tally the triggers keep (no scan of the media table).
  virtual Result<int64_t> CountMediaRecords() const = 0;

  // ---- upload sessions ----

  // Inserts a "pending" session with a new random id. The record comes back
  // even when the insert fails (look at the error first); its CreatedAt is
  // zero.
  virtual Result<UploadSession> CreateUploadSession(std::string_view media_id, std::string_view filename,
                                            int64_t total_chunks, int64_t file_size) const = 0;
  virtual Result<std::optional<UploadSession>> GetUploadSession(std::string_view id) const = 0;
  // Records the arrived original on the media record (not scoped to a user;
  // the caller has checked ownership). An unknown id is no error.
  virtual Error SetMediaOriginal(std::string_view media_id, std::string_view original_path,
                         int64_t file_size) const = 0;
  // Marks the session "complete". An unknown id is no error.
  virtual Error CompleteUploadSession(std::string_view id) const = 0;
  // Deletes the pending sessions created more than max_age_seconds ago and
  // gives back their ids (their staged chunks are the caller's to remove).
  virtual Result<std::vector<std::string>> DeleteExpiredUploadSessions(int64_t max_age_seconds) const = 0;

  // ---- digests (tables of their own, cascading from their owners) ----

  // Records (or replaces) a staged chunk's SHA-256 (lower-case hex) and size.
  virtual Error RecordChunk(std::string_view upload_id, int64_t index, std::string_view sha256, int64_t size) const = 0;
  // Shows the session's recorded chunks to visit, ascending by index,
  // without gathering them (an inventory has thousands). A row whose text
  // is not 64 lower-case hex digits is left out: that chunk then counts as
  // missing, and sending it again writes a sound row.
  virtual Error EachChunkDigest(std::string_view upload_id, const std::function<void(const ChunkDigest&)>& visit) const = 0;
  // A finalized session: the original's digest is recorded for the session
  // and for its media record (with the original's link, which is how files
  // are looked up when served), and the chunk rows go with the chunks.
  virtual Error RecordOriginalDigest(std::string_view upload_id, std::string_view media_id, std::string_view link,
                             std::string_view sha256) const = 0;
  // The digest recorded when the session completed; empty when none.
  virtual Result<std::string> GetUploadDigest(std::string_view upload_id) const = 0;
  // The digest of the original at this link; empty when none is recorded.
  virtual Result<std::string> GetOriginalDigest(std::string_view link) const = 0;

  // ---- settings: facts about the installation, one text per key ----

  // The value stored under key, or nullopt.
  virtual Result<std::optional<std::string>> GetSetting(std::string_view key) const = 0;
  // Stores value under key, replacing any earlier value.
  virtual Error PutSetting(std::string_view key, std::string_view value) const = 0;

 protected:
  DB() = default;
};

// The time callers of a store made by Open have waited for a free pooled
// connection, in seconds (0 for a store of another kind): for the metrics.
// Lock-free; any thread.
double PoolWaitSeconds(const DB& db);

}  // namespace kestrum::db
