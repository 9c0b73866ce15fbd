#include <string_view>

#include "db/catalogue_view.h"
#include "db/db.h"
#include "db/postgres/readonly.h"
#include "db/postgres/store.h"
#include "db/sqlite/readonly.h"
#include "db/sqlite/store.h"

namespace kestrum::db {

Result<std::unique_ptr<DB>> DB::New(const std::string& path) { return SQLiteDB::New(path); }

Result<std::unique_ptr<DB>> DB::Open(const Location& where) {
  if (where.url.empty()) return SQLiteDB::New(where.file);
  const std::string_view url = where.url;
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return PostgresDB::New(where.url, where.pool);
  }
  return {nullptr, Error("database_url: unsupported scheme (want postgresql://)")};
}

double PoolWaitSeconds(const DB& db) {
  // The concrete engine is found by trying each type in turn; any other DB reports 0.
  if (const auto* s = dynamic_cast<const SQLiteDB*>(&db)) return s->PoolWaitSeconds();
  if (const auto* p = dynamic_cast<const PostgresDB*>(&db)) return p->PoolWaitSeconds();
  return 0;
}

Result<std::unique_ptr<CatalogueView>> CatalogueView::Open(const Location& where) {
  if (where.url.empty()) {
    auto opened = ReadOnly::Open(where.file);
    return {std::move(opened.value), opened.error};
  }
  const std::string_view url = where.url;
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) return PostgresReadOnly::Open(where.url);
  return {nullptr, Error("database_url: unsupported scheme (want postgresql://)")};
}

}  // namespace kestrum::db
