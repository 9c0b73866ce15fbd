/*
 * Reads a catalogue through one SQLite connection that cannot write. Open creates the connection
 * and hands it to the ReadOnly object, whose destructor closes it. Each query prepares its own
 * statement in a local Stmt, so the statement is finalized on every return path, before the
 * connection can go. Failures come back as an Error beside the value.
 */
#include "db/sqlite/readonly.h"

#include "db/sqlite/sqlite.h"

#include <sqlite3.h>

namespace kestrum::db {
namespace {

// A prepared statement finalized on scope exit.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  // Finalizing null does nothing, so a failed prepare needs no special case.
  ~Stmt() { sqlite3_finalize(s); }
};

std::string text(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// The column's text in place, valid until the statement moves on.
std::string_view view(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  // The bytes are counted after the text call, which may convert the value and change its length.
  return t ? std::string_view(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, col)) : std::string_view();
}

}  // namespace

Result<std::unique_ptr<ReadOnly>> ReadOnly::Open(const std::string& path) {
  ApplyProcessSettings();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails; its message must be copied before
    // the close below frees it.
    Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return {nullptr, err};
  }
  // Waits up to 5 seconds for another connection's lock before a read fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return {std::unique_ptr<ReadOnly>(new ReadOnly(db)), Error()};
}

ReadOnly::~ReadOnly() { sqlite3_close_v2(db_); }

Error ReadOnly::ForEachMedia(const std::function<void(const MediaFiles&)>& f) const {
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT thumbnail_path, original_path, file_size, has_original FROM media", -1, &st.s,
                         nullptr) != SQLITE_OK) {
    return SQLiteError(db_, SQLITE_ERROR);
  }
  int rc;
  // One record is refilled for every row, so f must copy any text it keeps past its own call.
  MediaFiles m;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    m.thumbnail_link = view(st.s, 0);
    m.original_link = view(st.s, 1);
    m.file_size = sqlite3_column_int64(st.s, 2);
    m.has_original = sqlite3_column_int64(st.s, 3) == 1;
    f(m);
  }
  return rc == SQLITE_DONE ? Error() : SQLiteError(db_, SQLITE_ERROR);
}

Result<std::vector<ReadOnly::Session>> ReadOnly::UploadSessions(int64_t ttl_seconds) const {
  std::vector<Session> out;
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, status, status = 'pending' AND ? > 0 AND created_at < datetime('now', ?) "
                         "FROM upload_sessions",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    return {out, SQLiteError(db_, SQLITE_ERROR)};
  }
  // A ttl of 3600 gives "-3600 seconds", marking pending sessions created over an hour ago; a ttl
  // of 0 or less marks none.
  std::string cutoff = std::to_string(-ttl_seconds);
  cutoff += " seconds";
  sqlite3_bind_int64(st.s, 1, ttl_seconds);
  sqlite3_bind_text(st.s, 2, cutoff.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    out.push_back({text(st.s, 0), text(st.s, 1), sqlite3_column_int64(st.s, 2) == 1});
  }
  // Rows read before a failure are returned along with the error.
  if (rc != SQLITE_DONE) return {out, SQLiteError(db_, SQLITE_ERROR)};
  return {out, Error()};
}

Result<std::optional<std::string>> ReadOnly::Setting(const std::string& key) const {
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM settings WHERE key = ?", -1, &st.s, nullptr) != SQLITE_OK) {
    // An older catalogue has no settings table: no value.
    return {std::nullopt, Error()};
  }
  sqlite3_bind_text(st.s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st.s);
  // A stored empty text comes back as "", distinct from the nullopt of a missing key.
  if (rc == SQLITE_ROW) return {text(st.s, 0), Error()};
  if (rc == SQLITE_DONE) return {std::nullopt, Error()};
  return {std::nullopt, SQLiteError(db_, SQLITE_ERROR)};
}

Result<std::string> ReadOnly::IntegrityCheck() const {
  Stmt st;
  if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &st.s, nullptr) != SQLITE_OK) {
    return {std::string(), SQLiteError(db_, SQLITE_ERROR)};
  }
  if (sqlite3_step(st.s) == SQLITE_ROW) return {text(st.s, 0), Error()};
  return {std::string(), SQLiteError(db_, SQLITE_ERROR)};
}

}  // namespace kestrum::db
