#pragma once
// A read-only view of the catalogue in PostgreSQL, for kestrum-check: one
// connection of its own whose transactions are read-only, so nothing is
// ever written. The records are read in one snapshot, through a cursor, a
// batch at a time.

#include <memory>
#include <string>

#include "db/catalogue_view.h"

namespace kestrum::db {

namespace pg {
class Conn;
}

class PostgresReadOnly final : public CatalogueView {
 public:
  static Result<std::unique_ptr<CatalogueView>> Open(const std::string& url);
  ~PostgresReadOnly() override;

  // The texts point into the batch's result.
  Error ForEachMedia(const std::function<void(const MediaFiles&)>& f) const override;
  Result<std::vector<Session>> UploadSessions(int64_t ttl_seconds) const override;
  Result<std::optional<std::string>> Setting(const std::string& key) const override;

 private:
  explicit PostgresReadOnly(std::unique_ptr<pg::Conn> conn);
  std::unique_ptr<pg::Conn> conn_;
};

}  // namespace kestrum::db
