#pragma once
// The store in PostgreSQL: one catalogue shared by any number of server
// processes. Same tables, same answers and same error texts as the SQLite
// store; every text column compares by its bytes (COLLATE "C"), whatever
// the database's own collation.

#include <memory>
#include <mutex>
#include <string>

#include "db/catalogue.h"

namespace kestrum::db {

namespace pg {
class Listener;
class Pool;
}

// What the shared calls need of this engine (see catalogue.h).
struct PostgresEngine {
  using Pool = pg::Pool;
  static const char* const kInsertDeviceAt;
  static const char* const kListDevices;
};
extern template class Catalogue<PostgresEngine>;

class PostgresDB final : public Catalogue<PostgresEngine> {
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
  Result<std::string> CreateMedia(const Media& m) const override;
  Result<std::vector<Media>> EmptyTrash(std::string_view user_id) const override;
  Result<SyncCheckResult> SyncCheck(std::string_view device_id,
                                    const std::vector<std::string>& external_ids) const override;
  Result<ListResult> ListMedia(MediaFilter filter) const override;
  Result<MediaMeta> GetMeta(MediaFilter filter) const override;
  Result<int64_t> CountMediaRecords() const override;
  Result<std::vector<std::string>> DeleteExpiredUploadSessions(int64_t max_age_seconds) const override;

 private:
  // Deep pages seek from the listing marks (marks_); a set is valid for one
  // count of the user's writes, which the database keeps
  // (media_tally.writes), so a write through any node leaves no mark in use.
  explicit PostgresDB(std::unique_ptr<pg::Pool> pool);

  // The device watch: who is told, and whether the listener listens now.
  mutable std::mutex watch_mu_;
  mutable DeviceWatch* watch_ = nullptr;
  mutable bool listening_ = false;
  // Last, so that it stops (and calls nobody) before the rest goes.
  mutable std::unique_ptr<pg::Listener> listener_;
};

}  // namespace kestrum::db
