// The PostgreSQL test harness itself: the server the fixture starts, the
// databases it hands out, and the collation trap they are made to show.

#include "support/pg_test_db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace kestrum::pgtest {
namespace {

TEST(PgTestDatabase, DefaultsToALanguageCollationUnderWhichCaseIsNotByteOrder) {
  PgTestDatabase db;
  EXPECT_EQ(db.Rows("SELECT datlocprovider, daticulocale, pg_encoding_to_char(encoding) FROM pg_database "
                    "WHERE datname = current_database()"),
            (PgRows{{"i", "en-US", "UTF8"}}));
  // The language orders 'a' before 'B'; byte order puts 'B' (0x42) first.
  // Answers that must match the byte order of SQLite need COLLATE "C".
  EXPECT_EQ(db.Scalar("SELECT 'a' < 'B'"), "t");
  EXPECT_EQ(db.Scalar("SELECT 'B' < 'a' COLLATE \"C\""), "t");
  EXPECT_EQ(db.Scalar("SELECT string_agg(x, ' ' ORDER BY x) FROM (VALUES ('b'), ('B'), ('a'), ('_'), ('A')) v(x)"),
            "_ a A b B");
  EXPECT_EQ(db.Scalar("SELECT string_agg(x, ' ' ORDER BY x COLLATE \"C\") "
                      "FROM (VALUES ('b'), ('B'), ('a'), ('_'), ('A')) v(x)"),
            "A B _ a b");
}

TEST(PgTestDatabase, ServesOnLoopbackOnly) {
  PgTestDatabase db;
  EXPECT_EQ(db.Scalar("SELECT host(inet_server_addr())"), "127.0.0.1");
  EXPECT_EQ(db.Scalar("SHOW listen_addresses"), "127.0.0.1");
  EXPECT_EQ(db.Scalar("SELECT rolsuper FROM pg_roles WHERE rolname = current_user"), "t");
}

TEST(PgTestDatabase, EachIsFreshAndIsDroppedAtTheEnd) {
  std::string server = PgTestServerUrl();
  std::string first_name;
  detail::Conn left_open;  // outlives the database, as a pool a test forgot would
  {
    PgTestDatabase first;
    PgTestDatabase second;
    first_name = first.name();
    EXPECT_NE(first.name(), second.name());
    EXPECT_EQ(first.Exec("CREATE TABLE t (x text); INSERT INTO t VALUES ('only here')"), "");
    EXPECT_EQ(first.Scalar("SELECT x FROM t"), "only here");
    EXPECT_NE(second.Exec("SELECT x FROM t"), "");  // no table t there
    std::string error;
    left_open = detail::Connect(first.url(), error);
    ASSERT_TRUE(left_open) << error;
  }
  // The drop ended the connection left open and did not fail the test.
  std::string error;
  EXPECT_EQ(detail::Run(server, "SELECT count(*) FROM pg_database WHERE datname = '" + first_name + "'", error),
            (PgRows{{"0"}}));
  EXPECT_EQ(error, "");
}

TEST(PgTestDatabase, ErrorsComeBackAsPostgresText) {
  PgTestDatabase db;
  EXPECT_EQ(db.Exec("CREATE TABLE u (k text PRIMARY KEY); INSERT INTO u VALUES ('x')"), "");
  EXPECT_EQ(db.Exec("INSERT INTO u VALUES ('x')"),
            "ERROR:  duplicate key value violates unique constraint \"u_pkey\"\nDETAIL:  Key (k)=(x) already exists.");
  EXPECT_EQ(db.Rows("SELECT NULL::text, ''"), (PgRows{{"NULL", ""}}));
}

// Without the server a test fails, naming what is missing; it never skips.
TEST(PgTestDatabase, MissingServerFailsWithTheReason) {
  struct Case {
    std::optional<std::string> file;
    std::string says;
  };
  const Case cases[] = {
      {std::nullopt, "KESTRUM_TEST_PG_URL_FILE is not set"},
      {"/nonexistent/pg-test/url", "no PostgreSQL test server URL in /nonexistent/pg-test/url"},
  };
  const char* saved = getenv("KESTRUM_TEST_PG_URL_FILE");
  std::string restore = saved ? saved : "";
  for (const Case& c : cases) {
    if (c.file) {
      setenv("KESTRUM_TEST_PG_URL_FILE", c.file->c_str(), 1);
    } else {
      unsetenv("KESTRUM_TEST_PG_URL_FILE");
    }
    try {
      PgTestDatabase db;
      ADD_FAILURE() << "made a database without a server: " << db.url();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  if (saved) setenv("KESTRUM_TEST_PG_URL_FILE", restore.c_str(), 1);
}

TEST(PgUrlWithDatabase, ReplacesOnlyTheDatabaseName) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"postgresql://kestrum@127.0.0.1:5432/postgres", "postgresql://kestrum@127.0.0.1:5432/t1"},
      {"postgresql://kestrum@127.0.0.1:5432", "postgresql://kestrum@127.0.0.1:5432/t1"},
      {"postgresql://u:p@h:1/postgres?sslmode=disable", "postgresql://u:p@h:1/t1?sslmode=disable"},
      {"postgres://h/db?application_name=x", "postgres://h/t1?application_name=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(PgUrlWithDatabase(c.url, "t1"), c.want) << c.url;
}

}  // namespace
}  // namespace kestrum::pgtest
