#pragma once
// The store in PostgreSQL: one catalogue shared by any number of server
// processes. Same tables, same answers and same error texts as the SQLite
// store; every text column compares by its bytes (COLLATE "C"), whatever
// the database's own collation.

#include <memory>
#include <mutex>
#include <string>

#include "db/db.h"

namespace kestrum::db {

namespace pg {
class Listener;
class Pool;
}

class ListingMarks;

class PostgresDB final : public DB {
 public:
  // Prepares a pool of at most pool_size connections to url. Connects to
  // nothing: an unreachable server is reported by Init.
  static Result<std::unique_ptr<DB>> New(const std::string& url, int pool_size);
  ~PostgresDB() override;

  Error Init() const override;
  Error Close() const override;
  bool Shared() const override { return true; }
  // Listens for the deletions the devices' trigger announces, on a
  // connection of its own (see pg::Listener).
  bool WatchDevices(DeviceWatch* watch) const override;
  // Holds a PostgreSQL advisory lock named after name, on a connection of
  // its own (outside the pool, which work may need in full), while work runs.
  Result<bool> Exclusive(std::string_view name, const std::function<void()>& work) const override;
  Error UpsertUser(std::string_view username, std::string_view password_hash) const override;
  Result<std::optional<User>> GetUserByUsername(std::string_view username) const override;
  Result<std::optional<User>> GetUserByID(std::string_view id) const override;
  Result<Device> CreateDevice(std::string_view user_id, std::string_view name,
                              std::string_view platform) const override;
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
  explicit PostgresDB(std::unique_ptr<pg::Pool> pool);

  std::unique_ptr<pg::Pool> db_;
  // Deep pages seek from these; a set is valid for one count of the user's
  // writes, which the database keeps (media_tally.writes), so a write
  // through any node leaves no mark in use.
  std::unique_ptr<ListingMarks> marks_;
  // The device watch: who is told, and whether the listener listens now.
  mutable std::mutex watch_mu_;
  mutable DeviceWatch* watch_ = nullptr;
  mutable bool listening_ = false;
  // Last, so that it stops (and calls nobody) before the rest goes.
  mutable std::unique_ptr<pg::Listener> listener_;
};

}  // namespace kestrum::db
