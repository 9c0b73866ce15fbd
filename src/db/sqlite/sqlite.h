#pragma once
// The thin layer between the store and the sqlite3 C API: connections with a
// cache of prepared statements, the pool that lends them out, and Query, the
// one way the store runs a statement. Internal to db/.
//
// Every operation reads the same way:
//
//   Query q = query(pool, "SELECT ... WHERE id = ?", id);  // lease, prepare, bind
//   while (q.Next()) { ... q.Text(0) ... }                   // step, read
//   return q.error();                                        // sqlite3_errmsg text
//
// A Query holds its connection until it is destroyed; keep it in a narrow
// scope and never hold two at once on one thread (the pool is bounded, so a
// thread holding one connection while waiting for a second can deadlock).

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite/checkpointer.h"
#include "util/result.h"
#include "util/time.h"

namespace kestrum::db {

// The error of a failed call that returned rc on db (nullptr: no connection),
// with SQLite's own text and the kind its extended code means.
Error SQLiteError(sqlite3* db, int rc);

// Settings of the SQLite library for the whole process, applied once before
// the first connection is opened (every opening here calls it first).
void ApplyProcessSettings();

// One open connection, used by one thread at a time (opened NOMUTEX), with
// the connection settings every store connection carries: WAL journal, busy
// timeout 5000 ms, foreign keys on, no memory-mapped I/O, synchronous NORMAL.
// With a checkpointer, the log is checkpointed by it rather than by the
// commit that fills it.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const std::string& path,
                                            Checkpointer* checkpointer = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return db_; }

  // Gives a statement ready for binding. With cache set it is kept for the
  // life of the connection, keyed by its text, and handed out again after a
  // reset; the caller must not finalize it. Without cache (or when the cache
  // is full) *owned is set and the caller finalizes it.
  Error Prepare(std::string_view sql, bool cache, sqlite3_stmt** out, bool* owned);

 private:
  // Bounds the cache so statements whose text varies (one placeholder per
  // requested id) cannot grow it without limit.
  static constexpr size_t kMaxCached = 64;

  explicit Conn(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class Pool;

// A connection on loan from the pool; goes back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();

  Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  void giveBack();

  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// At most max_open connections exist at once; callers beyond that wait (with
// no time limit) until one is given back. At most max_idle unused connections
// are kept open; a returned connection beyond that is closed unless a caller
// is waiting for it. Connections are opened lazily, so making a Pool touches
// no file. Thread-safe.
class Pool {
 public:
  Pool(std::string path, int max_open, int max_idle);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Lease> Acquire();

  // Nanoseconds callers have spent waiting in Acquire for a connection.
  uint64_t WaitNanoseconds() const { return wait_ns_.load(std::memory_order_relaxed); }

  // Checkpoints of the write-ahead log run for this pool's connections.
  uint64_t Checkpoints() { return checkpointer_.Runs(); }

  // Closes idle connections now and loaned ones when they come back; later
  // Acquire calls fail.
  void Close();

 private:
  friend class Lease;
  void release(std::unique_ptr<Conn> conn);

  const std::string path_;
  const int max_open_;
  const size_t max_idle_;
  // Declared before the connections: it outlives every one that signals it.
  Checkpointer checkpointer_;

  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_
  int waiting_ = 0;                          // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::atomic<uint64_t> wait_ns_{0};         // written under mu_, read anywhere
};

// One statement on one leased connection. The first failure (lease, prepare,
// bind or step) is kept with SQLite's own text and stops everything after it.
class Query {
 public:
  Query(Pool& pool, std::string_view sql, bool cache = true);
  ~Query();
  Query(Query&& o) noexcept;
  Query& operator=(Query&&) = delete;

  // Binds the next parameter (1, 2, ...). Times go in as FormatDB text,
  // nullopt as NULL, bools as 0/1.
  Query& Bind(std::string_view v);
  Query& Bind(const std::string& v) { return Bind(std::string_view(v)); }
  Query& Bind(const char* v) { return Bind(std::string_view(v)); }
  Query& Bind(int64_t v);
  Query& Bind(int v) { return Bind(static_cast<int64_t>(v)); }
  Query& Bind(bool v) { return Bind(static_cast<int64_t>(v ? 1 : 0)); }
  Query& Bind(double v);
  Query& Bind(const std::optional<double>& v);
  Query& Bind(const util::Time& v);
  // Binds p as a pointer that only code asking for the same type (a static
  // string) can read, such as a table-valued function (sqlite3_bind_pointer).
  Query& BindPointer(void* p, const char* type);

  // Steps once: true when a row is ready to read; false at the end or on
  // failure (see error()).
  bool Next();
  // Steps to the end (for statements that return no rows).
  Error Run();

  const Error& error() const { return err_; }
  // Rows changed by the last finished write on this connection.
  int64_t Changes() const;

  // Column readers for the current row.
  bool IsNull(int col) const;
  // The column's storage class: SQLITE_INTEGER, SQLITE_TEXT, ...
  int Type(int col) const;
  std::string Text(int col) const;
  // The same text without a copy; valid until the next step of the query.
  std::string_view TextView(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::optional<double> OptDouble(int col) const;
  // True only for a stored integer 1.
  bool Flag(int col) const;
  // ParseDB of the stored text; NULL or unreadable text is the zero time.
  util::Time Time(int col) const;

 private:
  void fail(int rc);

  Lease lease_;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;
  int next_param_ = 1;
  Error err_;
};

// Leases a connection, prepares sql (cached) and binds args in order.
template <class... Args>
Query query(Pool& pool, std::string_view sql, const Args&... args) {
  Query q(pool, sql);
  (q.Bind(args), ...);
  return q;
}

// query() run to the end; the statement's error.
template <class... Args>
Error exec(Pool& pool, std::string_view sql, const Args&... args) {
  Query q(pool, sql);
  (q.Bind(args), ...);
  return q.Run();
}

}  // namespace kestrum::db
