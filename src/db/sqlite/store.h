/*
 * Declares the store that runs its operations as SQL over one shared pool of SQLite connections.
 * New checks the library and builds the pool without touching the file; Init then creates the
 * schema, and has to succeed before calls that read or write records can find their tables. After
 * Close, or once the destructor has run it, no further connection can be leased. The operations
 * are const because they reach the pool and the marks through pointers, so const here does not
 * mean that the database stays unchanged.
 */
#pragma once
// The store in one SQLite database file: the default engine.

#include <memory>
#include <string>

#include "db/db.h"

namespace kestrum::db {

// Declared only by name, so that including this header does not pull in sqlite3.h. The unique_ptr
// members need the full types where they are destroyed, which is why the destructor is defined in
// store.cpp.
class Pool;
class ListingMarks;

class SQLiteDB final : public DB {
 public:
  // Prepares the pool for the database file at path (at most 8 connections
  // open, 4 kept idle). Opens nothing.
  static Result<std::unique_ptr<DB>> New(const std::string& path);
  ~SQLiteDB() override;

  // Can run at every start: tables and indexes use IF NOT EXISTS, and failures to add a media
  // column that exists are ignored. The order matters, since the indexes on city and address name
  // columns that a new table gets only from the ALTER statements.
  Error Init() const override;
  // Idle connections close at once and loaned ones when their Query ends. The result is always an
  // empty error.
  Error Close() const override;
  Error UpsertUser(std::string_view username, std::string_view password_hash) const override;
  Result<std::optional<User>> GetUserByUsername(std::string_view username) const override;
  Result<std::optional<User>> GetUserByID(std::string_view id) const override;
  Result<Device> CreateDevice(std::string_view user_id, std::string_view name,
                              std::string_view platform) const override;
  // An empty device_id makes a new device with a generated id. Otherwise the user's device is
  // renamed, or inserted under the given id when the user has none with it.
  Result<Device> UpsertDevice(std::string_view user_id, std::string_view device_id,
                              std::string_view name, std::string_view platform) const override;
  Result<std::vector<Device>> ListDevices(std::string_view user_id) const override;
  Result<std::optional<Device>> GetDevice(std::string_view device_id,
                                          std::string_view user_id) const override;
  Result<std::vector<std::pair<std::string, std::string>>> ListDeviceOwners() const override;
  Error DeleteDevice(std::string_view device_id, std::string_view user_id) const override;
  Result<std::string> CreateMedia(const Media& m) const override;
  Result<std::optional<Media>> GetMedia(std::string_view media_id, std::string_view user_id) const override;
  Result<state> GetMediaByExternal(std::string_view device_id, std::string_view external_id) const override;
  Result<AssetTarget> GetAssetTarget(std::string_view device_id, std::string_view user_id,
                                     std::string_view external_id) const override;
  Error UpdateLike(std::string_view media_id, std::string_view user_id, bool liked) const override;
  Error UpdateTrash(std::string_view media_id, std::string_view user_id, bool trashed) const override;
  Result<std::optional<Media>> DeleteMedia(std::string_view media_id,
                                           std::string_view user_id) const override;
  Result<std::vector<Media>> EmptyTrash(std::string_view user_id) const override;
  Result<SyncCheckResult> SyncCheck(std::string_view device_id,
                                    const std::vector<std::string>& external_ids) const override;
  Result<ListResult> ListMedia(MediaFilter filter) const override;
  Result<MediaMeta> GetMeta(MediaFilter filter) const override;
  void SetListingStride(int64_t stride) const override;
  Result<int64_t> CountMediaRecords() const override;
  Result<UploadSession> CreateUploadSession(std::string_view media_id, std::string_view filename,
                                            int64_t total_chunks, int64_t file_size) const override;
  Result<std::optional<UploadSession>> GetUploadSession(std::string_view id) const override;
  Error SetMediaOriginal(std::string_view media_id, std::string_view original_path,
                         int64_t file_size) const override;
  Error CompleteUploadSession(std::string_view id) const override;
  // Returns the ids really deleted, which may be fewer than had expired; after an error the value
  // still holds those deleted before it.
  Result<std::vector<std::string>> DeleteExpiredUploadSessions(int64_t max_age_seconds) const override;
  Error RecordChunk(std::string_view upload_id, int64_t index, std::string_view sha256, int64_t size) const override;
  Error EachChunkDigest(std::string_view upload_id, const std::function<void(const ChunkDigest&)>& visit) const override;
  Error RecordOriginalDigest(std::string_view upload_id, std::string_view media_id, std::string_view link,
                             std::string_view sha256) const override;
  Result<std::string> GetUploadDigest(std::string_view upload_id) const override;
  Result<std::string> GetOriginalDigest(std::string_view link) const override;
  double PoolWaitSeconds() const override;
  Error CopyTo(const std::string& path) const override;
  Result<std::optional<std::string>> GetSetting(std::string_view key) const override;
  Error PutSetting(std::string_view key, std::string_view value) const override;

 private:
  // Private, so that outside code goes through New and its check for thread support.
  explicit SQLiteDB(std::unique_ptr<Pool> pool);

  std::unique_ptr<Pool> db_;
  std::unique_ptr<ListingMarks> marks_;
};

}  // namespace kestrum::db
