/*
 * Reads the catalogue over one connection whose transactions default to read-only. Media records
 * stream to a callback through a cursor, which lives only inside the explicit transaction around
 * it; sessions and settings are single one-off queries.
 */
#include "db/postgres/readonly.h"

#include "db/postgres/pg.h"

namespace kestrum::db {
namespace {

constexpr const char* kMediaFiles =
    "DECLARE media_files NO SCROLL CURSOR FOR "
    "SELECT thumbnail_path, original_path, file_size, has_original FROM media";
constexpr const char* kNextFiles = "FETCH 10000 FROM media_files";

// A ttl of 0 or less expires nothing. The texts sort as times: with 3600 at 12:00:00, a pending
// session made at 10:59:59 gives 1, one made at 11:00:00 gives 0.
constexpr const char* kSessions =
    "SELECT id, status, CASE WHEN status = 'pending' AND $1::bigint > 0 AND created_at < "
    "to_char(now() AT TIME ZONE 'UTC' - make_interval(secs => $1::bigint), 'YYYY-MM-DD HH24:MI:SS') "
    "THEN 1 ELSE 0 END FROM upload_sessions";

constexpr const char* kSetting = "SELECT value FROM settings WHERE key = $1";

}  // namespace

Result<std::unique_ptr<CatalogueView>> PostgresReadOnly::Open(const std::string& url) {
  auto opened = pg::Conn::Open(url);
  if (!opened.ok()) return {nullptr, opened.error};
  if (Error err = opened.value->Exec("SET default_transaction_read_only = on")) return {nullptr, err};
  return {std::unique_ptr<CatalogueView>(new PostgresReadOnly(std::move(opened.value))), Error()};
}

PostgresReadOnly::PostgresReadOnly(std::unique_ptr<pg::Conn> conn) : conn_(std::move(conn)) {}

PostgresReadOnly::~PostgresReadOnly() = default;

Error PostgresReadOnly::ForEachMedia(const std::function<void(const MediaFiles&)>& f) const {
  if (Error err = conn_->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) return err;
  Error err = conn_->Exec(kMediaFiles);
  // An empty batch or a failure ends the loop: 25000 records take four fetches, of 10000, 10000,
  // 5000 and 0 rows.
  for (bool more = !err; more;) {
    pg::Query q(*conn_, kNextFiles, false);
    MediaFiles m;
    more = false;
    while (q.Next()) {
      more = true;
      m.thumbnail_link = q.TextView(0);
      m.original_link = q.TextView(1);
      m.file_size = q.Int(2);
      m.has_original = q.Flag(3);
      f(m);
    }
    if (q.error()) err = q.error();
  }
  // Ending the transaction also closes the cursor, so a later call can declare it again; an
  // earlier error outranks one from here.
  const Error ended = conn_->Exec(err ? "ROLLBACK" : "COMMIT");
  return err ? err : ended;
}

Result<std::vector<CatalogueView::Session>> PostgresReadOnly::UploadSessions(int64_t ttl_seconds) const {
  std::vector<Session> out;
  pg::Query q(*conn_, kSessions, false);
  q.Bind(ttl_seconds);
  while (q.Next()) out.push_back({q.Text(0), q.Text(1), q.Int(2) == 1});
  return {std::move(out), q.error()};
}

Result<std::optional<std::string>> PostgresReadOnly::Setting(const std::string& key) const {
  pg::Query q(*conn_, kSetting, false);
  q.Bind(key);
  // An absent key gives nullopt without an error; a failed query gives nullopt with one.
  if (q.Next()) return {q.Text(0), Error()};
  return {std::nullopt, q.error()};
}

}  // namespace kestrum::db
