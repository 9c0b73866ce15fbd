#include "db/postgres/pg.h"

#include <poll.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "util/log.h"
#include "util/utf8.h"

namespace kestrum::db::pg {
namespace {

// The SQLite texts of uniqueness clashes, by the constraint names the
// schema gives (see schema.cpp); PostgreSQL's default names for the primary
// keys are <table>_pkey.
struct Clash {
  const char* constraint;
  const char* text;
};
constexpr Clash kClashes[] = {
    {"users_pkey", "UNIQUE constraint failed: users.id"},
    {"users_username_key", "UNIQUE constraint failed: users.username"},
    {"devices_pkey", "UNIQUE constraint failed: devices.id"},
    {"media_pkey", "UNIQUE constraint failed: media.id"},
    {"media_device_id_external_id_key", "UNIQUE constraint failed: media.device_id, media.external_id"},
    {"upload_sessions_pkey", "UNIQUE constraint failed: upload_sessions.id"},
    {"upload_chunks_pkey", "UNIQUE constraint failed: upload_chunks.upload_id, upload_chunks.chunk_index"},
    {"upload_digests_pkey", "UNIQUE constraint failed: upload_digests.upload_id"},
    {"media_digests_pkey", "UNIQUE constraint failed: media_digests.media_id"},
    {"settings_pkey", "UNIQUE constraint failed: settings.key"},
};

std::string field(const PGresult* res, int code) {
  const char* v = pq::PQresultErrorField(res, code);
  return v ? v : "";
}

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What the server says outside a statement (warnings and worse: its last
// word before it ends a connection) goes to the server's log with the
// time, not bare onto standard error.
void logNotice(void*, const char* message) { log::Printf("[db] PostgreSQL: {}", trimmed(message)); }

}  // namespace

Error MapError(PGconn* conn, const PGresult* res) {
  // No result at all, or a connection that broke: the server is out of
  // reach (restarting, shut down, the network gone).
  if (res == nullptr) {
    return Error(ErrorKind::kUnavailable, trimmed(conn ? pq::PQerrorMessage(conn) : "out of memory"));
  }
  const std::string state = field(res, PG_DIAG_SQLSTATE);
  if (state == "23505") {
    const std::string name = field(res, PG_DIAG_CONSTRAINT_NAME);
    for (const Clash& c : kClashes) {
      if (name == c.constraint) return Error(ErrorKind::kConflict, c.text);
    }
    return Error(ErrorKind::kConflict, "UNIQUE constraint failed: " + field(res, PG_DIAG_TABLE_NAME));
  }
  if (state == "23503") return Error(ErrorKind::kForeignKey, "FOREIGN KEY constraint failed");
  if (state == "23502") {
    return Error(ErrorKind::kInvalid, "NOT NULL constraint failed: " + field(res, PG_DIAG_TABLE_NAME) + "." +
                                          field(res, PG_DIAG_COLUMN_NAME));
  }
  if (state == "23514") {
    return Error(ErrorKind::kInvalid, "CHECK constraint failed: " + field(res, PG_DIAG_CONSTRAINT_NAME));
  }
  // Waits that gave up, deadlocks and serialization failures: the caller may
  // try again, as after SQLite's busy timeout.
  if (state == "55P03" || state == "40P01" || state == "40001" || state == "57014") {
    return Error(ErrorKind::kBusy, "database is locked");
  }
  std::string message = field(res, PG_DIAG_MESSAGE_PRIMARY);
  if (message.empty()) message = trimmed(pq::PQresultErrorMessage(res));
  // Class 08: the connection failed; 57P01-57P03: the server is shutting
  // down or starting; class 53: out of resources (connections, disk, memory).
  if (state.compare(0, 2, "08") == 0 || state.compare(0, 4, "57P0") == 0 || state.compare(0, 2, "53") == 0 ||
      (state.empty() && conn != nullptr && pq::PQstatus(conn) != CONNECTION_OK)) {
    return Error(ErrorKind::kUnavailable, message);
  }
  // Class 22: data the column cannot hold (a number out of range, a text
  // the encoding refuses).
  if (state.compare(0, 2, "22") == 0) return Error(ErrorKind::kInvalid, message);
  return Error(message);
}

std::string Placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int next = 0;
  char quote = 0;  // inside '...' or "..." when set
  for (size_t i = 0; i < sql.size(); ++i) {
    const char ch = sql[i];
    if (quote != 0) {
      if (ch == quote) quote = 0;  // a doubled quote closes and opens again
      out += ch;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
      out += ch;
    } else if (ch == '?') {
      size_t digits = i + 1;
      while (digits < sql.size() && sql[digits] >= '0' && sql[digits] <= '9') ++digits;
      out += '$';
      if (digits > i + 1) {
        out.append(sql.substr(i + 1, digits - i - 1));
        i = digits - 1;
      } else {
        out += std::to_string(++next);
      }
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& url, bool watchful) {
  if (Error err = pq::Load()) return {nullptr, err};
  // The URL comes last, so that what it says wins.
  static const char* const kWatchfulKeys[] = {"keepalives", "keepalives_idle", "keepalives_interval",
                                              "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* const watchful_values[] = {"1", "10", "5", "3", "30000", url.c_str(), nullptr};
  PGconn* c = watchful ? pq::PQconnectdbParams(kWatchfulKeys, watchful_values, 1) : pq::PQconnectdb(url.c_str());
  if (c == nullptr) return {nullptr, Error("out of memory")};
  if (pq::PQstatus(c) != CONNECTION_OK) {
    Error err(ErrorKind::kUnavailable, "database: " + trimmed(pq::PQerrorMessage(c)));
    pq::PQfinish(c);
    return {nullptr, err};
  }
  pq::PQsetNoticeProcessor(c, logNotice, nullptr);
  auto conn = std::unique_ptr<Conn>(new Conn(c));
  // Values cross as text in the client's encoding; a statement that waits
  // on a row lock for long gives up as SQLite's busy timeout does; notices
  // ("already exists, skipping") stay off the server's output. Prepared
  // statements run on the plan made once per connection: the planner would
  // otherwise plan the listing anew on every execution (its plan for a
  // bound LIMIT looks dear), which cost more than running it; statements
  // are written for their indexes, so one plan serves all values, except
  // where a statement asks for plans per value (Query::PlanForValues).
  // No parallel workers and no JIT compilation: each statement reads a few
  // pages along an index, and starting workers (which a generic plan's
  // estimates invite for a range from a listing mark) or compiling the plan
  // (which its cost for every page size invites, ~30 ms per execution)
  // costs far more than that.
  if (Error err = conn->Exec("SET client_encoding = 'UTF8'; SET lock_timeout = '5s'; "
                             "SET TIME ZONE 'UTC'; SET client_min_messages = 'warning'; "
                             "SET plan_cache_mode = force_generic_plan; SET max_parallel_workers_per_gather = 0; "
                             "SET jit = off")) {
    return {nullptr, err};
  }
  return {std::move(conn), Error()};
}

Conn::~Conn() { pq::PQfinish(conn_); }

bool Conn::EndedWhileIdle() {
  const int fd = pq::PQsocket(conn_);
  if (fd < 0) return true;
  // An idle connection of the pool has nothing to read (it listens to no
  // channel): anything there is the server's last word and the end of the
  // stream, or a notice, after which the connection is still sound.
  // Each read takes what has arrived; the end of the stream shows on the
  // read after the last message.
  for (int reads = 0; reads < 16; ++reads) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (!pq::PQconsumeInput(conn_) || broken()) return true;
  }
  return broken();
}

Error Conn::Exec(const char* sql) {
  PGresult* res = pq::PQexec(conn_, sql);
  Error err;
  const ExecStatusType st = res ? pq::PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = MapError(conn_, res);
  pq::PQclear(res);
  return err;
}

PGresult* Conn::Run(std::string_view sql, bool cache, bool custom_plan, const std::vector<const char*>& values,
                    Error* err) {
  const int n = static_cast<int>(values.size());
  PGresult* res = nullptr;
  if (custom_plan != custom_plans_) {
    if (Error e = Exec(custom_plan ? "SET plan_cache_mode = force_custom_plan"
                                   : "SET plan_cache_mode = force_generic_plan")) {
      *err = e;
      return nullptr;
    }
    custom_plans_ = custom_plan;
  }
  if (cache) {
    std::string key(sql);
    auto it = prepared_.find(key);
    if (it == prepared_.end()) {
      if (prepared_.size() >= kMaxPrepared) {
        PGresult* r = pq::PQexec(conn_, "DEALLOCATE ALL");
        pq::PQclear(r);
        prepared_.clear();
      }
      std::string name = "s";
      name += std::to_string(prepared_.size() + 1);
      PGresult* p = pq::PQprepare(conn_, name.c_str(), Placeholders(key).c_str(), 0, nullptr);
      if (p == nullptr || pq::PQresultStatus(p) != PGRES_COMMAND_OK) {
        *err = MapError(conn_, p);
        pq::PQclear(p);
        return nullptr;
      }
      pq::PQclear(p);
      it = prepared_.emplace(std::move(key), std::move(name)).first;
    }
    res = pq::PQexecPrepared(conn_, it->second.c_str(), n, values.data(), nullptr, nullptr, 0);
  } else {
    res = pq::PQexecParams(conn_, Placeholders(sql).c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
  }
  const ExecStatusType st = res ? pq::PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    *err = MapError(conn_, res);
    pq::PQclear(res);
    return nullptr;
  }
  return res;
}

// ---- Lease and Pool ----

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    giveBack();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

Lease::~Lease() { giveBack(); }

void Lease::giveBack() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

Pool::Pool(std::string url, int size) : url_(std::move(url)), size_(size < 1 ? 1 : size) {}

Pool::~Pool() { Close(); }

Result<Lease> Pool::Acquire() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return {Lease(), Error(ErrorKind::kUnavailable, "sql: database is closed")};
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      // One the server ended meanwhile is replaced, so that a restart of
      // the database fails no request for the connections it cut.
      if (conn->EndedWhileIdle()) {
        --open_;
        lock.unlock();
        conn.reset();
        lock.lock();
        continue;
      }
      if (waited) {
        wait_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count(),
                           std::memory_order_relaxed);
      }
      return {Lease(this, std::move(conn)), Error()};
    }
    if (open_ < size_) break;
    waited = true;
    freed_.wait(lock);
  }
  ++open_;
  lock.unlock();
  auto opened = Conn::Open(url_);
  if (!opened.ok()) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return {Lease(), opened.error};
  }
  return {Lease(this, std::move(opened.value)), Error()};
}

void Pool::release(std::unique_ptr<Conn> conn) {
  // A connection that broke, or that a failure left inside a transaction,
  // is not lent again.
  const bool sound = !conn->broken() && pq::PQtransactionStatus(conn->handle()) == PQTRANS_IDLE;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !sound) {
    --open_;
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

void Pool::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  freed_.notify_all();
}

// ---- Query ----

Query::Query(Pool& pool, std::string_view sql, bool cache) : sql_(sql), cache_(cache) {
  auto got = pool.Acquire();
  if (!got.ok()) {
    err_ = got.error;
    return;
  }
  lease_ = std::move(got.value);
  conn_ = &*lease_;
}

Query::Query(Conn& conn, std::string_view sql, bool cache) : conn_(&conn), sql_(sql), cache_(cache) {}

Query::~Query() { pq::PQclear(res_); }

Query::Query(Query&& o) noexcept
    : lease_(std::move(o.lease_)),
      conn_(o.conn_),
      sql_(std::move(o.sql_)),
      cache_(o.cache_),
      custom_plan_(o.custom_plan_),
      values_(std::move(o.values_)),
      res_(o.res_),
      row_(o.row_),
      ran_(o.ran_),
      err_(std::move(o.err_)) {
  o.res_ = nullptr;
  o.conn_ = nullptr;
}

Query& Query::Bind(std::string_view v) {
  // PostgreSQL keeps only valid UTF-8 in a text, and no NUL byte (values
  // cross as C strings). SQLite keeps any bytes, and answers show invalid
  // sequences as U+FFFD (the JSON writer replaces them): kept here as that
  // U+FFFD, the same texts give the same answers; a NUL byte becomes one
  // too (a lookup of such an id finds nothing, as on SQLite).
  if (v.find('\0') == std::string_view::npos && util::IsValidUTF8(v)) {
    values_.emplace_back(std::string(v));
    return *this;
  }
  std::string kept = util::ReplaceInvalidUTF8(v);
  for (size_t at = kept.find('\0'); at != std::string::npos; at = kept.find('\0', at + 3)) {
    kept.replace(at, 1, "\xEF\xBF\xBD");
  }
  values_.emplace_back(std::move(kept));
  return *this;
}

Query& Query::Bind(int64_t v) {
  values_.emplace_back(std::to_string(v));
  return *this;
}

Query& Query::Bind(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  values_.emplace_back(std::string(buf, r.ptr));
  return *this;
}

Query& Query::Bind(const std::optional<double>& v) { return v ? Bind(*v) : BindNull(); }

Query& Query::Bind(const util::Time& v) { return Bind(util::FormatDB(v)); }

Query& Query::BindNull() {
  values_.emplace_back(std::nullopt);
  return *this;
}

bool Query::execute() {
  ran_ = true;
  if (err_) return false;
  if (conn_ == nullptr) {
    err_ = Error(ErrorKind::kUnavailable, "sql: no connection");
    return false;
  }
  std::vector<const char*> values;
  values.reserve(values_.size());
  for (const auto& v : values_) values.push_back(v ? v->c_str() : nullptr);
  res_ = conn_->Run(sql_, cache_, custom_plan_, values, &err_);
  return res_ != nullptr;
}

bool Query::Next() {
  if (!ran_ && !execute()) return false;
  if (res_ == nullptr) return false;
  return ++row_ < pq::PQntuples(res_);
}

Error Query::Run() {
  if (!ran_) execute();
  return err_;
}

int64_t Query::Changes() const {
  if (res_ == nullptr) return 0;
  const char* n = pq::PQcmdTuples(res_);
  int64_t v = 0;
  std::from_chars(n, n + std::strlen(n), v);
  return v;
}

bool Query::IsNull(int col) const { return pq::PQgetisnull(res_, row_, col) != 0; }

std::string Query::Text(int col) const { return std::string(TextView(col)); }

std::string_view Query::TextView(int col) const {
  return {pq::PQgetvalue(res_, row_, col), static_cast<size_t>(pq::PQgetlength(res_, row_, col))};
}

int64_t Query::Int(int col) const {
  std::string_view t = TextView(col);
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

double Query::Double(int col) const {
  std::string_view t = TextView(col);
  double v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

std::optional<double> Query::OptDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

bool Query::Flag(int col) const { return !IsNull(col) && TextView(col) == "1"; }

util::Time Query::Time(int col) const {
  if (IsNull(col)) return util::Time();
  return util::ParseDB(TextView(col));
}

// ---- Tx ----

Tx::Tx(Pool& pool) {
  auto got = pool.Acquire();
  if (!got.ok()) {
    err_ = got.error;
    return;
  }
  lease_ = std::move(got.value);
  err_ = lease_->Exec("BEGIN");
  open_ = !err_;
}

Tx::~Tx() {
  if (open_) (void)lease_->Exec("ROLLBACK");
}

Error Tx::Commit() {
  if (err_) return err_;
  open_ = false;
  return lease_->Exec("COMMIT");
}

}  // namespace kestrum::db::pg
