/*
 * Reads and writes single settings by key and copies the whole database to a file, all over pooled
 * connections.
 */
#include "db/sqlite/store.h"
#include "db/sqlite/sqlite.h"

namespace kestrum::db {
namespace {

constexpr const char* kGetSetting = "SELECT value FROM settings WHERE key = ?";
constexpr const char* kPutSetting =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

Result<std::optional<std::string>> SQLiteDB::GetSetting(std::string_view key) const {
  Query q = query(*db_, kGetSetting, key);
  // A missing key and a failed read both give no value; only the error tells them apart.
  if (q.Next()) return {q.Text(0), Error()};
  return {std::nullopt, q.error()};
}

Error SQLiteDB::CopyTo(const std::string& path) const {
  // Not cached: a rare statement holding a long read.
  Query q(*db_, "VACUUM INTO ?", false);
  // SQLite refuses a target file that already exists and isn't empty.
  q.Bind(path);
  return q.Run();
}

Error SQLiteDB::PutSetting(std::string_view key, std::string_view value) const { return exec(*db_, kPutSetting, key, value); }

}  // namespace kestrum::db
