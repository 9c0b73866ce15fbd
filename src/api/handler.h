#pragma once
// Handler holds what the endpoints need; every endpoint is a method of it.
// Built once at start-up and read-only afterwards, so it is shared by all
// request threads without a lock. Each endpoint reads top to bottom: parse,
// validate, call the store or the file store, answer through ok or fail.

#include <functional>
#include <memory>
#include <optional>

#include "api/device_lists.h"
#include "api/device_owners.h"
#include "media/thumbnail.h"
#include "auth/auth.h"
#include "auth/throttle.h"
#include "config/config.h"
#include "db/db.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "storage/storage.h"

namespace kestrum::api {

class Handler {
 public:
  Handler(const db::DB& db, const auth::Auth& auth, const storage::Storage& storage, const config::Config& cfg)
      : db_(db), auth_(auth), storage_(storage), config_(cfg), owners_(std::make_unique<DeviceOwners>(db)) {
    (void)owners_->Load();
  }

  // Thumbnail regeneration with other tool locations (tests).
  void setThumbnailer(media::Thumbnailer t) { thumbnailer_ = std::move(t); }
  // Where uploads are counted; none by default. Set before serving.
  void setMetrics(metrics::Metrics* m) { metrics_ = m; }

  // Sign-in and token refresh (no guard).
  void Login(http::Context& c) const;
  void Refresh(http::Context& c) const;

  // Devices.
  void RegisterDevice(http::Context& c) const;
  void ListDevices(http::Context& c) const;
  void DeleteDevice(http::Context& c) const;

  // Sync check and media registration.
  void SyncCheck(http::Context& c) const;
  void CreateMedia(http::Context& c) const;

  // Browsing.
  void ListMedia(http::Context& c) const;
  void GetMediaMeta(http::Context& c) const;
  void GetMedia(http::Context& c) const;

  // Likes, trash and deletion.
  void LikeMedia(http::Context& c) const;
  void TrashMedia(http::Context& c) const;
  void DeleteMedia(http::Context& c) const;
  void EmptyTrash(http::Context& c) const;

  // Chunked upload of originals.
  void InitUpload(http::Context& c) const;
  void UploadChunk(http::Context& c) const;
  struct ChunkTarget {
    std::string upload_id;
    int64_t index = 0;
  };
  // Before a chunk's body is read: the checks of UploadChunk that need no
  // body, then the sink that stages the body as it arrives (null, answered,
  // when a check fails).
  std::unique_ptr<http::BodySink> OpenChunk(http::Context& c) const;
  void FinalizeUpload(http::Context& c) const;
  void ChunkInventory(http::Context& c) const;

  // Thumbnails and originals through their links ("/files/...").
  void ServeFile(http::Context& c, const std::string& link) const;

 private:
  // When the library's disk is away, answers 503 "存储不可用" and gives
  // true: the caller returns without touching the storage root.
  bool storageAway(http::Context& c) const;
  // The same, looked at now: for a write that is durable and about to be
  // acknowledged. A volume that left meanwhile (its files went with it) is
  // answered 503 "存储不可用" and the client sends the request again.
  bool storageLeft(http::Context& c) const;
  // Files a registration's record; a new asset whose made-up id another
  // record holds gets the next free one (id-2, id-3, ...), path following.
  Result<std::string> fileRecord(db::Media& m, bool is_new, std::string& path) const;

  // Only users named in the configuration may sign in or refresh: removing
  // a user from the file takes away their access (their data stays).
  bool isConfiguredUser(std::string_view username) const;

  // The session and index a chunk request names, once the session is found,
  // its media record is the user's and the index is in range; otherwise
  // answered, and nullopt.
  std::optional<ChunkTarget> chunkTarget(http::Context& c) const;
  // Stages a chunk's bytes through check and answers.
  void stageChunk(http::Context& c, const ChunkTarget& t, storage::Storage::ChunkCheck& check,
                  const std::function<Error(storage::Storage::ChunkCheck*)>& write) const;

  // Where a finalized original goes: its path, its link, and whether the
  // plain name was reserved by this call (so a failed join can free it).
  struct OriginalTarget {
    std::string path;
    std::string link;
    bool reserved = false;
  };
  OriginalTarget originalTarget(const db::Media& media, const std::string& filename) const;

  const db::DB& db_;
  const auth::Auth& auth_;
  const storage::Storage& storage_;
  const config::Config& config_;
  media::Thumbnailer thumbnailer_;
  metrics::Metrics* metrics_ = nullptr;
  // The parts of Handler that change after start-up; each locks itself.
  std::unique_ptr<DeviceOwners> owners_;
  std::unique_ptr<DeviceLists> lists_ = std::make_unique<DeviceLists>();
  std::unique_ptr<auth::SignInThrottle> throttle_ = std::make_unique<auth::SignInThrottle>();
};

}  // namespace kestrum::api
