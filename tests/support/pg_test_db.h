#pragma once
// PostgreSQL for tests: a database of its own per test on the test server.
//
// CTest's fixture `postgres` starts the server (scripts/pg-test-server.sh)
// before the tests that require it and stops it after them, and gives those
// tests KESTRUM_TEST_PG_URL_FILE, the file holding the server's URL (see
// KESTRUM_PG_TEST_PROPERTIES in CMakeLists.txt). Outside CTest:
//   scripts/pg-test-server.sh run DIR ./build/some_test
//
// A test that needs PostgreSQL never skips: without the variable, the file
// or the server, making a PgTestDatabase throws, and GoogleTest reports the
// test failed with the reason.
//
// The server's databases default to the ICU collation en-US (a language's
// collation, as on most installs), so text compares 'a' < 'B' unless a query
// says COLLATE "C".
//
// Header-only; link with libpq (PostgreSQL::PostgreSQL). A PgTestDatabase
// belongs to one test; its methods open a connection per call and are safe
// to call from several threads.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::pgtest {

// Query results as text, one vector per row ("NULL" for NULL).
using PgRows = std::vector<std::vector<std::string>>;

// The test server's URL, postgresql://USER@127.0.0.1:PORT/postgres, read from
// the file that KESTRUM_TEST_PG_URL_FILE names. Throws std::runtime_error when
// the variable, the file or the URL is missing.
inline std::string PgTestServerUrl() {
  const char* file = std::getenv("KESTRUM_TEST_PG_URL_FILE");
  if (file == nullptr || *file == '\0') {
    throw std::runtime_error(
        "KESTRUM_TEST_PG_URL_FILE is not set: this test needs the PostgreSQL test server; run it through ctest "
        "(fixture `postgres`) or scripts/pg-test-server.sh run DIR COMMAND");
  }
  std::ifstream in(file);
  std::string url;
  if (!in || !std::getline(in, url) || url.empty()) {
    throw std::runtime_error(std::string("no PostgreSQL test server URL in ") + file +
                             ": the test server did not start (see the postgres_server_start test's output)");
  }
  return url;
}

// `url` with its database name replaced by `database`.
inline std::string PgUrlWithDatabase(const std::string& url, const std::string& database) {
  std::string::size_type scheme = url.find("://");
  std::string::size_type slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string::size_type query = url.find('?');
  std::string base = url.substr(0, slash == std::string::npos ? query : slash);
  std::string params = query == std::string::npos ? "" : url.substr(query);
  return base + "/" + database + params;
}

namespace detail {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// A connection to `url`, or the reason there is none in `error`.
inline Conn Connect(const std::string& url, std::string& error) {
  Conn conn(PQconnectdb(url.c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    error = "cannot connect to " + url + ": " + (conn ? PQerrorMessage(conn.get()) : "out of memory");
    return nullptr;
  }
  return conn;
}

// Runs `sql` (one or more statements, no parameters) on `url`; the rows of
// the last statement. Error text in `error`, "" on success.
inline PgRows Run(const std::string& url, const std::string& sql, std::string& error) {
  error.clear();
  PgRows rows;
  Conn conn = Connect(url, error);
  if (!conn) return rows;
  ResultPtr res(PQexec(conn.get(), sql.c_str()));
  ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    error = res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn.get());
    while (!error.empty() && error.back() == '\n') error.pop_back();
    return rows;
  }
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < PQnfields(res.get()); ++c) {
      row.push_back(PQgetisnull(res.get(), r, c) ? "NULL" : PQgetvalue(res.get(), r, c));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace detail

// One fresh database on the test server, made by the constructor with a
// random name and dropped by the destructor (connections still open to it
// are ended). Throws std::runtime_error when it cannot be made.
class PgTestDatabase {
 public:
  PgTestDatabase() : server_url_(PgTestServerUrl()) {
    std::random_device rd;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
    name_ = std::string("kestrum_test_") + suffix;
    std::string error;
    detail::Run(server_url_, "CREATE DATABASE " + name_, error);
    if (!error.empty()) throw std::runtime_error("cannot create test database " + name_ + ": " + error);
    url_ = PgUrlWithDatabase(server_url_, name_);
  }

  ~PgTestDatabase() {
    std::string error;
    detail::Run(server_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", error);
    if (!error.empty()) ADD_FAILURE() << "cannot drop test database " << name_ << ": " << error;
  }

  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  // postgresql://USER@127.0.0.1:PORT/<name()>: what the code under test gets.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

  // Runs statements on a connection of its own; PostgreSQL's error text,
  // "" on success.
  std::string Exec(const std::string& sql) const {
    std::string error;
    detail::Run(url_, sql, error);
    return error;
  }

  // Rows of a query (of the last statement), each column as text; an error
  // fails the test and gives no rows.
  PgRows Rows(const std::string& sql) const {
    std::string error;
    PgRows rows = detail::Run(url_, sql, error);
    EXPECT_EQ(error, "") << sql;
    return rows;
  }

  // The first column of the first row, "<none>" when there is none.
  std::string Scalar(const std::string& sql) const {
    PgRows rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }

 private:
  std::string server_url_;
  std::string name_;
  std::string url_;
};

}  // namespace kestrum::pgtest
