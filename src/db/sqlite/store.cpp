// The SQLite store: its pool, start-up and copies (its schema is in
// schema.cpp, the shared calls in ../catalogue.cpp).

#include "db/sqlite/store.h"

#include "db/listing_marks.h"
#include "db/sqlite/sqlite.h"

namespace kestrum::db {
namespace {

constexpr int kMaxOpenConns = 8;
constexpr int kMaxIdleConns = 4;

}  // namespace

Result<std::unique_ptr<DB>> SQLiteDB::New(const std::string& path) {
  // Connections are opened NOMUTEX and handed to one thread at a time, which
  // needs a library built with thread support.
  if (sqlite3_threadsafe() == 0) {
    return {nullptr, Error("sqlite3 library was built without thread support")};
  }
  return {std::unique_ptr<DB>(new SQLiteDB(std::make_unique<Pool>(path, kMaxOpenConns, kMaxIdleConns))),
          Error()};
}

SQLiteDB::SQLiteDB(std::unique_ptr<Pool> pool) : Catalogue(std::move(pool), std::make_unique<ListingMarks>()) {}

SQLiteDB::~SQLiteDB() { db_->Close(); }

Error SQLiteDB::CopyTo(const std::string& path) const {
  // Not cached: a rare statement holding a long read.
  Query q(*db_, "VACUUM INTO ?", false);
  q.Bind(path);
  return q.Run();
}

Error SQLiteDB::Close() const {
  db_->Close();
  return Error();
}

}  // namespace kestrum::db
