#pragma once
// A read-only view of a SQLite catalogue file, for tools that inspect a library
// while the server may be running (kestrum-check). Opened with
// SQLITE_OPEN_READONLY: nothing is ever written, not even the schema. One
// thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/catalogue_view.h"
#include "util/result.h"

struct sqlite3;

namespace kestrum::db {

class ReadOnly final : public CatalogueView {
 public:
  static Result<std::unique_ptr<ReadOnly>> Open(const std::string& path);
  ~ReadOnly() override;
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;

  // The texts point into SQLite's row.
  Error ForEachMedia(const std::function<void(const MediaFiles&)>& f) const override;
  Result<std::vector<Session>> UploadSessions(int64_t ttl_seconds) const override;
  Result<std::optional<std::string>> Setting(const std::string& key) const override;

  // The first row of PRAGMA integrity_check ("ok" when sound).
  Result<std::string> IntegrityCheck() const;

 private:
  explicit ReadOnly(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace kestrum::db
