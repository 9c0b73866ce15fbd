#pragma once
// Catalogue<Engine>: the store calls that read the same on both engines
// (users, devices, single records and their marks, upload sessions, digests,
// settings), written once over the engine's query wrapper. Their SQL is in
// SQLite's placeholder form (?, ?N), which the PostgreSQL wrapper writes as
// $N when it prepares a statement (pg::Placeholders). Each engine's store
// derives from Catalogue<its Engine> and adds only what is its own: schema,
// the listing and the summary, the sync check, the filing of records, the
// expiry of sessions, its pool's machinery.
//
// Engine provides:
//   using Pool = ...;   the engine's pool; query() and exec() over it are
//                       found beside it (argument-dependent lookup)
//   static const char* const kInsertDeviceAt;  statements whose text is
//   static const char* const kListDevices;     the engine's own (see there)
//
// Thread-safety as DB's: every call may run on many threads at once.

#include <memory>

#include "db/db.h"
#include "db/listing_marks.h"

namespace kestrum::db {

template <class Engine>
class Catalogue : public DB {
 public:
  using Pool = typename Engine::Pool;

  Error UpsertUser(std::string_view username, std::string_view password_hash) const final;
  Result<std::optional<User>> GetUserByUsername(std::string_view username) const final;
  Result<std::optional<User>> GetUserByID(std::string_view id) const final;
  Result<Device> CreateDevice(std::string_view user_id, std::string_view name, std::string_view platform) const final;
  Result<Device> UpsertDevice(std::string_view user_id, std::string_view device_id, std::string_view name,
                              std::string_view platform) const final;
  Result<std::vector<Device>> ListDevices(std::string_view user_id) const final;
  Result<std::optional<Device>> GetDevice(std::string_view device_id, std::string_view user_id) const final;
  Result<std::vector<std::pair<std::string, std::string>>> ListDeviceOwners() const final;
  Error DeleteDevice(std::string_view device_id, std::string_view user_id) const final;

  Result<std::optional<Media>> GetMedia(std::string_view media_id, std::string_view user_id) const final;
  Result<AssetTarget> GetAssetTarget(std::string_view device_id, std::string_view user_id,
                                     std::string_view external_id) const final;
  Error UpdateLike(std::string_view media_id, std::string_view user_id, bool liked) const final;
  Error UpdateTrash(std::string_view media_id, std::string_view user_id, bool trashed) const final;
  Result<std::optional<Media>> DeleteMedia(std::string_view media_id, std::string_view user_id) const final;

  Result<UploadSession> CreateUploadSession(std::string_view media_id, std::string_view filename,
                                            int64_t total_chunks, int64_t file_size) const final;
  Result<std::optional<UploadSession>> GetUploadSession(std::string_view id) const final;
  Error SetMediaOriginal(std::string_view media_id, std::string_view original_path, int64_t file_size) const final;
  Error CompleteUploadSession(std::string_view id) const final;

  Error RecordChunk(std::string_view upload_id, int64_t index, std::string_view sha256, int64_t size) const final;
  Error EachChunkDigest(std::string_view upload_id,
                        const std::function<void(const ChunkDigest&)>& visit) const final;
  Error RecordOriginalDigest(std::string_view upload_id, std::string_view media_id, std::string_view link,
                             std::string_view sha256) const final;
  Result<std::string> GetUploadDigest(std::string_view upload_id) const final;
  Result<std::string> GetOriginalDigest(std::string_view link) const final;

  Result<std::optional<std::string>> GetSetting(std::string_view key) const final;
  Error PutSetting(std::string_view key, std::string_view value) const final;

  // Not part of DB: what the server's metrics and the tests ask of a store
  // they know is this one.

  // Total time callers have waited for a free pooled connection, in seconds,
  // since the store was made. Lock-free; any thread.
  double PoolWaitSeconds() const;
  // Records between two listing marks, which let deep pages seek instead of
  // step (see listing_marks.h); drops every mark. For tests, which use small
  // strides so that small libraries read through marks.
  void SetListingStride(int64_t stride) const;

 protected:
  Catalogue(std::unique_ptr<Pool> pool, std::unique_ptr<ListingMarks> marks)
      : db_(std::move(pool)), marks_(std::move(marks)) {}
  ~Catalogue() override = default;

  std::unique_ptr<Pool> db_;
  // Deep pages seek from these; every write that may change a listing calls
  // marks_->changed() after it ends.
  std::unique_ptr<ListingMarks> marks_;
};

}  // namespace kestrum::db
