#pragma once
// A read-only view of a catalogue file, for tools that inspect a library
// while the server may be running (kestrum-check). Opened with
// SQLITE_OPEN_READONLY: nothing is ever written, not even the schema. One
// thread at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

struct sqlite3;

namespace kestrum::db {

class ReadOnly {
 public:
  static Result<std::unique_ptr<ReadOnly>> Open(const std::string& path);
  ~ReadOnly();
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;

  // The files a media record names. The texts point into SQLite's row and
  // are valid only during the call that receives them.
  struct MediaFiles {
    std::string_view thumbnail_link, original_link;
    int64_t file_size = 0;
    bool has_original = false;
  };
  // Calls f for every media record, in one read.
  Error ForEachMedia(const std::function<void(const MediaFiles&)>& f) const;

  struct Session {
    std::string id, status;
    bool expired = false;  // pending and created more than ttl seconds ago
  };
  // Every upload session; expired only when ttl_seconds > 0.
  Result<std::vector<Session>> UploadSessions(int64_t ttl_seconds) const;

  // A settings value, or nullopt (also for a catalogue without the table).
  Result<std::optional<std::string>> Setting(const std::string& key) const;

  // The first row of PRAGMA integrity_check ("ok" when sound).
  Result<std::string> IntegrityCheck() const;

 private:
  explicit ReadOnly(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace kestrum::db
