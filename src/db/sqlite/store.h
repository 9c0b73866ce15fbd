#pragma once
// The store in one SQLite database file: the default engine.

#include <memory>
#include <string>

#include "db/catalogue.h"

namespace kestrum::db {

class Pool;

// What the shared calls need of this engine (see catalogue.h).
struct SQLiteEngine {
  using Pool = db::Pool;
  static const char* const kInsertDeviceAt;
  static const char* const kListDevices;
};
extern template class Catalogue<SQLiteEngine>;

class SQLiteDB final : public Catalogue<SQLiteEngine> {
 public:
  // Prepares the pool for the database file at path (at most 8 connections
  // open, 4 kept idle). Opens nothing.
  static Result<std::unique_ptr<DB>> New(const std::string& path);
  ~SQLiteDB() override;

  Error Init() const override;
  Error Close() const override;
  Result<std::string> CreateMedia(const Media& m) const override;
  Result<std::vector<Media>> EmptyTrash(std::string_view user_id) const override;
  Result<SyncCheckResult> SyncCheck(std::string_view device_id,
                                    const std::vector<std::string>& external_ids) const override;
  Result<ListResult> ListMedia(MediaFilter filter) const override;
  Result<MediaMeta> GetMeta(MediaFilter filter) const override;
  Result<int64_t> CountMediaRecords() const override;
  Result<std::vector<std::string>> DeleteExpiredUploadSessions(int64_t max_age_seconds) const override;

  // Writes a consistent copy of the whole database to a new file at path
  // (VACUUM INTO), while other connections go on reading and writing.
  Error CopyTo(const std::string& path) const;

 private:
  // Private, so that outside code goes through New and its check for thread support.
  explicit SQLiteDB(std::unique_ptr<Pool> pool);
};

}  // namespace kestrum::db
