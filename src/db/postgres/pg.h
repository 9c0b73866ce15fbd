#pragma once
// The thin layer between the PostgreSQL store and libpq: connections with
// their prepared statements, the pool that lends them out, and Query, the
// one way the store runs a statement. Internal to db/postgres/.
//
//   pg::Query q = pg::query(pool, "SELECT ... WHERE id = $1", id);  // lease, run
//   while (q.Next()) { ... q.Text(0) ... }                          // read rows
//   return q.error();                                                // mapped text
//
// A statement runs when its first row (or Run) is asked for; its rows are
// then all on the client. Values travel as text, so a bound value and a read
// value are exactly the texts SQLite would keep: integers in decimal, reals
// in their shortest exact form, times as FormatDB text.
//
// Errors carry the texts the SQLite store gives for the same kind of failure
// ("UNIQUE constraint failed: devices.id", "FOREIGN KEY constraint failed",
// "database is locked"), so callers and clients see no difference; other
// failures keep PostgreSQL's own message.

#include "db/postgres/libpq.h"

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

#include "util/result.h"
#include "util/time.h"

namespace kestrum::db::pg {

// sql with the placeholders of the shared catalogue calls (?, in order, or
// ?N) written as PostgreSQL's $N; quoted texts and names are left as they
// are, and so is a statement already written with $N. Statements are
// written once for both engines in SQLite's form; this runs when one is
// prepared on a connection, not at each execution.
std::string Placeholders(std::string_view sql);

// The error for a failed result (or, with res null, a failed connection).
Error MapError(PGconn* conn, const PGresult* res);

// One open connection, used by one thread at a time, with the statements
// prepared on it (named s1, s2, ... keyed by their text).
class Conn {
 public:
  // watchful: a connection that mostly waits (a listener) notices a server
  // gone without a word within about half a minute (TCP keepalives and a
  // timeout on unacknowledged data; settings in the URL win).
  static Result<std::unique_ptr<Conn>> Open(const std::string& url, bool watchful = false);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  PGconn* handle() const { return conn_; }
  bool broken() const { return pq::PQstatus(conn_) != CONNECTION_OK; }
  // True when the server ended this connection while it waited unused (the
  // database restarted, an administrator ended it): what the server sent
  // meanwhile is read without waiting. A connection in use is never asked.
  bool EndedWhileIdle();

  // Runs sql with the text values (nullptr: NULL). Prepared once per
  // connection when cache is set; otherwise sent as a one-off statement.
  // The result is the caller's to PQclear; on failure err is set and the
  // result (if any) is cleared already.
  // custom_plan: planned for the values of each execution (see
  // Query::PlanForValues) instead of on the connection's one plan.
  PGresult* Run(std::string_view sql, bool cache, bool custom_plan, const std::vector<const char*>& values,
                Error* err);
  // Runs statements with no values and no result rows (schema, BEGIN).
  Error Exec(const char* sql);

 private:
  static constexpr size_t kMaxPrepared = 256;

  explicit Conn(PGconn* conn) : conn_(conn) {}

  PGconn* conn_;
  std::unordered_map<std::string, std::string> prepared_;  // text -> name
  bool custom_plans_ = false;  // the session's plan_cache_mode, as last set
};

class Pool;

// A connection on loan from the pool; goes back when destroyed (closed
// instead when it broke or was left inside a transaction).
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  void giveBack();

  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// At most size connections exist at once; callers beyond that wait until
// one is given back. Connections open lazily and stay open. Thread-safe.
class Pool {
 public:
  Pool(std::string url, int size);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Lease> Acquire();
  const std::string& url() const { return url_; }

  uint64_t WaitNanoseconds() const { return wait_ns_.load(std::memory_order_relaxed); }
  void Close();

 private:
  friend class Lease;
  void release(std::unique_ptr<Conn> conn);

  const std::string url_;
  const int size_;

  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::atomic<uint64_t> wait_ns_{0};
};

// One statement, on a connection of its own lease or on one the caller
// holds (inside a transaction). The first failure is kept and stops
// everything after it.
class Query {
 public:
  Query(Pool& pool, std::string_view sql, bool cache = true);
  Query(Conn& conn, std::string_view sql, bool cache = true);
  ~Query();
  Query(Query&& o) noexcept;
  Query& operator=(Query&&) = delete;

  // Binds the next parameter ($1, $2, ...).
  Query& Bind(std::string_view v);
  Query& Bind(const std::string& v) { return Bind(std::string_view(v)); }
  Query& Bind(const char* v) { return Bind(std::string_view(v)); }
  Query& Bind(int64_t v);
  Query& Bind(int v) { return Bind(static_cast<int64_t>(v)); }
  Query& Bind(bool v) { return Bind(static_cast<int64_t>(v ? 1 : 0)); }
  Query& Bind(double v);
  Query& Bind(const std::optional<double>& v);
  Query& Bind(const util::Time& v);
  Query& BindNull();

  // Plans the statement for the values of each execution. For conditions
  // whose selectivity depends on the value (a place, a day, a type): one
  // plan for every value reads a device's whole listing index for a city
  // that has no records.
  Query& PlanForValues() {
    custom_plan_ = true;
    return *this;
  }

  // Runs the statement on the first call; true while a row is ready.
  bool Next();
  // Runs the statement (for statements that return no rows).
  Error Run();

  const Error& error() const { return err_; }
  // Rows the statement changed.
  int64_t Changes() const;

  bool IsNull(int col) const;
  std::string Text(int col) const;
  std::string_view TextView(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::optional<double> OptDouble(int col) const;
  bool Flag(int col) const;
  util::Time Time(int col) const;

 private:
  bool execute();

  Lease lease_;
  Conn* conn_ = nullptr;
  std::string sql_;
  bool cache_ = true;
  bool custom_plan_ = false;
  std::vector<std::optional<std::string>> values_;
  PGresult* res_ = nullptr;
  int row_ = -1;
  bool ran_ = false;
  Error err_;
};

template <class... Args>
Query query(Pool& pool, std::string_view sql, const Args&... args) {
  Query q(pool, sql);
  (q.Bind(args), ...);
  return q;
}

template <class... Args>
Error exec(Pool& pool, std::string_view sql, const Args&... args) {
  Query q(pool, sql);
  (q.Bind(args), ...);
  return q.Run();
}

// A transaction on one leased connection: BEGIN when made, ROLLBACK unless
// Commit ran. Queries inside it are made on conn().
class Tx {
 public:
  explicit Tx(Pool& pool);
  ~Tx();
  const Error& error() const { return err_; }
  Conn& conn() { return *lease_; }
  Error Commit();

 private:
  Lease lease_;
  bool open_ = false;
  Error err_;
};

// Brings the catalogue's schema up to date on conn, inside the caller's
// transaction (see schema.cpp).
Error InitSchema(Conn& conn);

// Counts every tally afresh from the records and files the listing order
// anew, for a bulk load made with the triggers off (see schema.cpp).
Error RefillTallies(Conn& conn);

}  // namespace kestrum::db::pg
