#pragma once
// A read-only view of a library's catalogue, for tools that inspect a
// library while servers may be running (kestrum-check): nothing is ever
// written, not even the schema. SQLite's file (db/sqlite/readonly.h) or the
// catalogue in PostgreSQL (db/postgres/readonly.h). One thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "util/result.h"

namespace kestrum::db {

class CatalogueView {
 public:
  // The catalogue at where (its URL, else its file).
  static Result<std::unique_ptr<CatalogueView>> Open(const Location& where);
  virtual ~CatalogueView() = default;

  // The files a media record names. The texts are valid only during the
  // call that receives them.
  struct MediaFiles {
    std::string_view thumbnail_link, original_link;
    int64_t file_size = 0;
    bool has_original = false;
  };
  // Calls f for every media record, in one read (one snapshot).
  virtual Error ForEachMedia(const std::function<void(const MediaFiles&)>& f) const = 0;

  struct Session {
    std::string id, status;
    bool expired = false;  // pending and created more than ttl seconds ago
  };
  // Every upload session; expired only when ttl_seconds > 0.
  virtual Result<std::vector<Session>> UploadSessions(int64_t ttl_seconds) const = 0;

  // A settings value, or nullopt (also for a catalogue without the table).
  virtual Result<std::optional<std::string>> Setting(const std::string& key) const = 0;
};

}  // namespace kestrum::db
