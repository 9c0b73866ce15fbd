#include "db/postgres/migrate.h"

#include <sqlite3.h>

#include <charconv>
#include <iterator>
#include <memory>

#include "db/db.h"
#include "db/postgres/pg.h"

namespace kestrum::db {
namespace {

// The catalogue's tables in the order their keys need, each with its
// columns (named alike on both sides) and the order its rows are read in:
// devices and records by row id, which is the filing order that breaks ties
// of equal times (the triggers number them again in the same order).
struct Table {
  const char* name;
  const char* columns;
  const char* order;
};
constexpr Table kTables[] = {
    {"users", "id, username, password_hash, created_at", "rowid"},
    {"devices", "id, user_id, name, platform, created_at", "rowid"},
    {"media",
     "id, device_id, external_id, media_type, filename, mime_type, thumbnail_path, original_path, file_size, "
     "width, height, duration, captured_at, year, month, day, is_liked, is_trashed, has_thumbnail, "
     "has_original, created_at, latitude, longitude, city, country, address, province, exif_data",
     "rowid"},
    {"upload_sessions", "id, media_id, total_chunks, file_size, filename, status, created_at", "rowid"},
    {"upload_chunks", "upload_id, chunk_index, sha256, size", "upload_id, chunk_index"},
    {"upload_digests", "upload_id, sha256", "upload_id"},
    {"media_digests", "media_id, sha256, original_path", "media_id"},
    {"settings", "key, value", "key"},
};

// The filing order of devices and records: SQLite's row ids, kept as they
// are (read after their tables, in the same transaction of the source).
constexpr Table kOrders[] = {
    {"device_order", "id AS device_id, rowid AS seq FROM devices", "rowid"},
    {"media_order", "id AS media_id, rowid AS seq FROM media", "rowid"},
};
constexpr const char* kOrderColumns[] = {"device_id, seq", "media_id, seq"};

// The triggers that keep the filing order and the tallies are off during
// the bulk copy (one row at a time through them is minutes per million
// records); both are made afresh from the copied rows before they go on
// again, all in the one transaction.
constexpr const char* kTriggersOff =
    "ALTER TABLE media DISABLE TRIGGER USER; ALTER TABLE devices DISABLE TRIGGER USER";
constexpr const char* kTriggersOn =
    "ALTER TABLE media ENABLE TRIGGER USER; ALTER TABLE devices ENABLE TRIGGER USER";
constexpr const char* kOrderSequences =
    "SELECT setval(pg_get_serial_sequence('device_order', 'seq'), COALESCE(MAX(seq), 0) + 1, false) "
    "FROM device_order; "
    "SELECT setval(pg_get_serial_sequence('media_order', 'seq'), COALESCE(MAX(seq), 0) + 1, false) "
    "FROM media_order";

constexpr const char* kTargetTables =
    "SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema()";

// One value in COPY's text form: NULL as \N; reals in their shortest exact
// form (what the server binds); texts with backslash, tab, newline and
// carriage return escaped.
void appendValue(std::string& out, sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL:
      out += "\\N";
      return;
    case SQLITE_INTEGER:
      out += std::to_string(sqlite3_column_int64(stmt, col));
      return;
    case SQLITE_FLOAT: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(stmt, col));
      out.append(buf, r.ptr);
      return;
    }
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      for (int i = 0; i < n; ++i) {
        const char c = text[i];
        switch (c) {
          case '\\': out += "\\\\"; break;
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          default: out += c;
        }
      }
    }
  }
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// Copies the rows of select (read from the source) into table's columns.
Result<int64_t> copyRows(sqlite3* src, pg::Conn& dst, const Table& t, const std::string& select,
                         const char* columns);

Result<int64_t> copyTable(sqlite3* src, pg::Conn& dst, const Table& t) {
  return copyRows(src, dst, t, std::string("SELECT ") + t.columns + " FROM " + t.name + " ORDER BY " + t.order,
                  t.columns);
}

Result<int64_t> copyRows(sqlite3* src, pg::Conn& dst, const Table& t, const std::string& select,
                         const char* columns) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(src, select.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return {0, Error(std::string(t.name) + ": " + sqlite3_errmsg(src))};
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
  const std::string copy = std::string("COPY ") + t.name + " (" + columns + ") FROM STDIN";
  PGresult* started = pg::pq::PQexec(dst.handle(), copy.c_str());
  if (pg::pq::PQresultStatus(started) != PGRES_COPY_IN) {
    Error err = pg::MapError(dst.handle(), started);
    pg::pq::PQclear(started);
    return {0, Error(std::string(t.name) + ": " + err.message())};
  }
  pg::pq::PQclear(started);
  const int width = sqlite3_column_count(stmt);
  int64_t rows = 0;
  std::string buf;
  int rc = SQLITE_ROW;
  auto flush = [&] {
    const bool sent = buf.empty() || pg::pq::PQputCopyData(dst.handle(), buf.data(), static_cast<int>(buf.size())) == 1;
    buf.clear();
    return sent;
  };
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < width; ++c) {
      if (c > 0) buf += '\t';
      appendValue(buf, stmt, c);
    }
    buf += '\n';
    ++rows;
    if (buf.size() >= (1 << 20) && !flush()) break;
  }
  std::string failure;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) failure = sqlite3_errmsg(src);
  if (!flush() && failure.empty()) failure = pg::pq::PQerrorMessage(dst.handle());
  pg::pq::PQputCopyEnd(dst.handle(), failure.empty() ? nullptr : failure.c_str());
  Error err;
  while (PGresult* res = pg::pq::PQgetResult(dst.handle())) {
    if (pg::pq::PQresultStatus(res) != PGRES_COMMAND_OK && !err) err = pg::MapError(dst.handle(), res);
    pg::pq::PQclear(res);
  }
  if (!failure.empty()) return {rows, Error(std::string(t.name) + ": " + failure)};
  if (err) return {rows, Error(std::string(t.name) + ": " + err.message())};
  return {rows, Error()};
}

}  // namespace

Error MigrateToPostgres(const std::string& sqlite_file, const std::string& url,
                        const std::function<void(const std::string&)>& progress) {
  // The source as the server would leave it after a start: every column
  // and table present. It must exist: a missing file is no library.
  {
    sqlite3* probe = nullptr;
    const int rc = sqlite3_open_v2(sqlite_file.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, SqliteCloser> closer(probe);
    if (rc != SQLITE_OK) return Error(sqlite_file + ": " + (probe ? sqlite3_errmsg(probe) : "cannot open"));
  }
  {
    auto source = DB::New(sqlite_file);
    if (!source.ok()) return source.error;
    if (Error err = source.value->Init()) return Error(sqlite_file + ": " + err.message());
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(sqlite_file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::unique_ptr<sqlite3, SqliteCloser> closer(raw);
    return Error(sqlite_file + ": " + (raw ? sqlite3_errmsg(raw) : "cannot open"));
  }
  std::unique_ptr<sqlite3, SqliteCloser> src(raw);
  sqlite3_busy_timeout(raw, 5000);
  // One read transaction, so the copy is of one moment of the source.
  if (sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return Error(sqlite3_errmsg(raw));

  auto opened = pg::Conn::Open(url);
  if (!opened.ok()) return opened.error;
  pg::Conn& dst = *opened.value;
  if (Error err = dst.Exec("BEGIN")) return err;
  {
    pg::Query q(dst, kTargetTables, false);
    const int64_t tables = q.Next() ? q.Int(0) : -1;
    if (q.error()) return q.error();
    if (tables != 0) return Error("the target database is not empty (it has " + std::to_string(tables) + " tables)");
  }
  if (Error err = pg::InitSchema(dst)) return err;
  if (Error err = dst.Exec(kTriggersOff)) return err;
  for (const Table& t : kTables) {
    auto copied = copyTable(raw, dst, t);
    if (copied.error) return copied.error;  // the transaction goes with the connection
    progress(std::string(t.name) + ": " + std::to_string(copied.value) + " rows");
  }
  for (size_t i = 0; i < std::size(kOrders); ++i) {
    const Table& t = kOrders[i];
    auto copied = copyRows(raw, dst, t, std::string("SELECT ") + t.columns + " ORDER BY " + t.order, kOrderColumns[i]);
    if (copied.error) return copied.error;
  }
  if (Error err = dst.Exec(kOrderSequences)) return err;
  if (Error err = pg::RefillTallies(dst)) return err;
  if (Error err = dst.Exec(kTriggersOn)) return err;
  if (Error err = dst.Exec("COMMIT")) return err;
  // Planner statistics for the new tables, so that the first requests get
  // sound plans, and the visibility map, without which a lookup answered
  // from an index alone (the sync check's) still reads every record's row
  // until autovacuum comes round (1M records: about 5 s).
  return dst.Exec("VACUUM (ANALYZE)");
}

}  // namespace kestrum::db
