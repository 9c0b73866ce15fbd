// The PostgreSQL store: start-up, the device watch and the exclusive runs
// (its schema is in schema.cpp, the shared calls in ../catalogue.cpp).

#include "db/postgres/store.h"

#include "db/listing_marks.h"
#include "db/postgres/listener.h"
#include "db/postgres/pg.h"

namespace kestrum::db {

Result<std::unique_ptr<DB>> PostgresDB::New(const std::string& url, int pool_size) {
  if (pool_size < 1) return {nullptr, Error("database_pool must be at least 1")};
  if (Error err = pg::pq::Load()) return {nullptr, err};
  return {std::unique_ptr<DB>(new PostgresDB(std::make_unique<pg::Pool>(url, pool_size))), Error()};
}

// Records between two listing marks. Shorter than the SQLite store's: a
// record read here costs a lookup of its filing order (the tie-break that
// SQLite's indexes carry as the row id), so a deep page should step over
// fewer of them; a walk pays one small lookup per mark instead.
constexpr int64_t kListingStride = 128;

PostgresDB::PostgresDB(std::unique_ptr<pg::Pool> pool)
    : Catalogue(std::move(pool), std::make_unique<ListingMarks>(true)) {
  marks_->setStride(kListingStride);
}

PostgresDB::~PostgresDB() { db_->Close(); }



Error PostgresDB::Init() const {
  pg::Tx tx(*db_);
  if (tx.error()) return tx.error();
  if (Error err = pg::InitSchema(tx.conn())) return err;
  return tx.Commit();
}


Error PostgresDB::Close() const {
  std::unique_ptr<pg::Listener> listener;
  {
    std::lock_guard lock(watch_mu_);
    listener = std::move(listener_);
  }
  listener.reset();  // joins its thread, whose calls take watch_mu_
  db_->Close();
  return Error();
}

bool PostgresDB::WatchDevices(DeviceWatch* watch) const {
  std::lock_guard lock(watch_mu_);
  watch_ = watch;
  if (watch_ == nullptr) return true;
  if (listening_) watch_->Watching(true);
  if (!listener_) {
    listener_ = std::make_unique<pg::Listener>(
        db_->url(), "kestrum_devices",
        [this](std::string_view device_id) {
          std::lock_guard lock(watch_mu_);
          if (watch_) watch_->DeviceDeleted(device_id);
        },
        [this](bool live) {
          std::lock_guard lock(watch_mu_);
          listening_ = live;
          if (watch_) watch_->Watching(live);
        });
  }
  return true;
}

Result<bool> PostgresDB::Exclusive(std::string_view name, const std::function<void()>& work) const {
  auto opened = pg::Conn::Open(db_->url());
  if (!opened.ok()) return {false, opened.error};
  bool held = false;
  {
    pg::Query q(*opened.value, "SELECT pg_try_advisory_lock(hashtextextended($1, 7310421501))");
    q.Bind(name);
    if (q.Next()) held = q.TextView(0) == "t";
    if (q.error()) return {false, q.error()};
  }
  if (!held) return {false, Error()};
  work();
  // Closing the connection (as the process ending would) gives the lock up.
  return {true, Error()};
}

}  // namespace kestrum::db
