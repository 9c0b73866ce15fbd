/*
 * Checks Placeholders on pairs of SQL texts: parameters are renumbered, while question marks
 * inside quotes and existing $N stay.
 */
#include <gtest/gtest.h>

#include "db/postgres/pg.h"

namespace kestrum::db::pg {
namespace {

TEST(PlaceholdersTest, SQLiteFormBecomesPostgreSQLs) {
  struct Case {
    const char* in;
    // Bare ? marks count up from $1; ?N keeps its number, so a repeated ?1 gives $1 twice.
    const char* out;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2"},
      {"INSERT INTO t SELECT ?1, ?2 WHERE x <> ?1", "INSERT INTO t SELECT $1, $2 WHERE x <> $1"},
      {"SELECT '?', \"a?\" FROM t WHERE b = ?", "SELECT '?', \"a?\" FROM t WHERE b = $1"},
      {"SELECT 'it''s ?' WHERE b = ?", "SELECT 'it''s ?' WHERE b = $1"},
      {"SELECT $1 WHERE b = $2", "SELECT $1 WHERE b = $2"},
      {"VALUES (?,?)", "VALUES ($1,$2)"},
  };
  // EXPECT_EQ lets later cases run after a mismatch; the streamed input names the failing one.
  for (const auto& c : cases) EXPECT_EQ(Placeholders(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrum::db::pg
