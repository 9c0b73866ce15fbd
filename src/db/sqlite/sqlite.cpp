#include "db/sqlite/sqlite.h"

#include "db/sqlite/id_list.h"

#include <chrono>
#include <mutex>

#include <utility>

namespace kestrum::db {
namespace {

// Applied to every connection the pool opens. The busy timeout is set first
// so that the journal-mode switch itself waits for a busy database.
// journal_size_limit: a log that once grew large (a big transaction, an
// upgrade's index build) is cut back to 16 MiB when it next starts over;
// the checkpoints keep it below half of that in steady use (see
// Checkpointer), so it is never cut and grown again between them.
// The page cache keeps SQLite's default (2 MB per connection): a sync check
// of 32,000 ids at a million records reads some 4,600 leaf pages of the
// sync index, about a fifth of its time in pread, and a cache that holds
// them between checks (32 MiB) cut that, but every connection then kept up
// to 32 MiB of whatever it last read: some 20 MB more RSS after one device's
// checks, many times that after browsing.
constexpr const char* kConnectionSettings =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=ON;"
    "PRAGMA mmap_size=0;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA journal_size_limit=16777216;";

constexpr int kBusyTimeoutMs = 5000;

ErrorKind kindOf(int code) {
  switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_ROWID:
      return ErrorKind::kConflict;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return ErrorKind::kForeignKey;
  }
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return ErrorKind::kInvalid;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    // A reader of the write-ahead log that could not take its read lock
    // within SQLite's retries ("locking protocol"): another process holds
    // the log's locks.
    case SQLITE_PROTOCOL:
      return ErrorKind::kBusy;
    // The file cannot be opened, read or written: the disk is gone, full or
    // read-only. Nothing a client did; it may pass.
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_NOLFS:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kInternal;
  }
}

}  // namespace

Error SQLiteError(sqlite3* db, int rc) {
  if (db == nullptr) return Error(kindOf(rc), sqlite3_errstr(rc));
  return Error(kindOf(sqlite3_extended_errcode(db)), sqlite3_errmsg(db));
}

void ApplyProcessSettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No memory statistics: with them every allocation of every connection
    // takes one process-wide mutex (a page of the listing makes some 170),
    // and nothing here reads the statistics or sets a heap limit. Refused,
    // and harmless, when the library is already in use.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, Checkpointer* checkpointer) {
  ApplyProcessSettings();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SQLiteError(db, rc);
    sqlite3_close_v2(db);
    return {nullptr, err};
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (int rc = sqlite3_exec(db, kConnectionSettings, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    Error err = SQLiteError(db, rc);
    sqlite3_close_v2(db);
    return {nullptr, err};
  }
  if (int rc = RegisterIdList(db); rc != SQLITE_OK) {
    Error err = SQLiteError(db, rc);
    sqlite3_close_v2(db);
    return {nullptr, err};
  }
  if (checkpointer != nullptr) checkpointer->Watch(db);
  return {std::unique_ptr<Conn>(new Conn(db)), Error()};
}

Conn::~Conn() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Error Conn::Prepare(std::string_view sql, bool cache, sqlite3_stmt** out, bool* owned) {
  *out = nullptr;
  *owned = false;
  if (cache) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      *out = it->second;
      return Error();
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return SQLiteError(db_, rc);
  }
  if (cache && cache_.size() < kMaxCached) {
    cache_.emplace(std::string(sql), stmt);
  } else {
    *owned = true;
  }
  *out = stmt;
  return Error();
}

// ---- Lease ----

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    giveBack();
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { giveBack(); }

void Lease::giveBack() {
  if (conn_ && pool_ != nullptr) pool_->release(std::move(conn_));
  conn_.reset();
}

// ---- Pool ----

Pool::Pool(std::string path, int max_open, int max_idle)
    : path_(std::move(path)),
      max_open_(max_open),
      max_idle_(static_cast<size_t>(max_idle)),
      checkpointer_(path_) {}

Pool::~Pool() { Close(); }

Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  auto available = [&] { return closed_ || !idle_.empty() || open_ < max_open_; };
  if (!available()) {
    // Timed only when the caller really waits: the common path reads no clock.
    const auto start = std::chrono::steady_clock::now();
    ++waiting_;
    freed_.wait(lock, available);
    --waiting_;
    const auto waited = std::chrono::steady_clock::now() - start;
    wait_ns_.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
                       std::memory_order_relaxed);
  }
  if (closed_) return {Lease(), Error(ErrorKind::kUnavailable, "database is closed")};
  if (!idle_.empty()) {
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    return {Lease(this, std::move(conn)), Error()};
  }
  ++open_;  // reserve the slot, open outside the lock
  lock.unlock();
  Result<std::unique_ptr<Conn>> opened = Conn::Open(path_, &checkpointer_);
  if (opened.error) {
    lock.lock();
    --open_;
    lock.unlock();
    freed_.notify_one();
    return {Lease(), opened.error};
  }
  return {Lease(this, std::move(opened.value)), Error()};
}

void Pool::release(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  if (!closed_ && (waiting_ > 0 || idle_.size() < max_idle_)) {
    idle_.push_back(std::move(conn));
    lock.unlock();
    freed_.notify_one();
    return;
  }
  --open_;
  lock.unlock();
  freed_.notify_one();
  conn.reset();  // closes the connection outside the lock
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  freed_.notify_all();
  idle.clear();
}

// ---- Query ----

Query::Query(Pool& pool, std::string_view sql, bool cache) {
  Result<Lease> lease = pool.Acquire();
  if (lease.error) {
    err_ = lease.error;
    return;
  }
  lease_ = std::move(lease.value);
  err_ = lease_->Prepare(sql, cache, &stmt_, &owned_);
}

Query::Query(Query&& o) noexcept
    : lease_(std::move(o.lease_)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      owned_(o.owned_),
      next_param_(o.next_param_),
      err_(std::move(o.err_)) {}

Query::~Query() {
  // A cached statement is reset at once so that a finished read does not keep
  // its snapshot (and so block WAL checkpoints) while the connection idles.
  if (stmt_ != nullptr) {
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
}

void Query::fail(int rc) {
  if (!err_) err_ = SQLiteError(stmt_ != nullptr ? lease_->handle() : nullptr, rc);
}

Query& Query::Bind(std::string_view v) {
  if (err_) return *this;
  int rc = sqlite3_bind_text64(stmt_, next_param_++, v.data(), v.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Query& Query::Bind(int64_t v) {
  if (err_) return *this;
  int rc = sqlite3_bind_int64(stmt_, next_param_++, v);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Query& Query::Bind(double v) {
  if (err_) return *this;
  int rc = sqlite3_bind_double(stmt_, next_param_++, v);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Query& Query::Bind(const std::optional<double>& v) {
  if (v) return Bind(*v);
  if (err_) return *this;
  int rc = sqlite3_bind_null(stmt_, next_param_++);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Query& Query::Bind(const util::Time& v) { return Bind(util::FormatDB(v)); }

Query& Query::BindPointer(void* p, const char* type) {
  if (err_) return *this;
  int rc = sqlite3_bind_pointer(stmt_, next_param_++, p, type, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

bool Query::Next() {
  if (err_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail(rc);
  return false;
}

Error Query::Run() {
  while (Next()) {
  }
  return err_;
}

int64_t Query::Changes() const { return lease_ ? sqlite3_changes64(lease_->handle()) : 0; }

bool Query::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int Query::Type(int col) const { return sqlite3_column_type(stmt_, col); }

std::string Query::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Query::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

int64_t Query::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Query::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::optional<double> Query::OptDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

bool Query::Flag(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER && Int(col) == 1;
}

util::Time Query::Time(int col) const {
  if (IsNull(col)) return util::Time();
  return util::ParseDB(TextView(col));
}

}  // namespace kestrum::db
