#include "util/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kestrum::util {
namespace {

TEST(FdLimit, ConnectionsFitBesideTheReserve) {
  struct Case {
    uint64_t soft;
    int wanted;
    int want;
  } cases[] = {
      {1048576, 4096, 4096},           // plenty
      {256 + 2 * 4096, 4096, 4096},    // exactly enough
      {256 + 2 * 4096 - 1, 4096, 4095},
      {1024, 4096, 384},               // the usual default soft limit
      {100, 4096, 1},                  // never below one
      {1048576, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionsWithin(c.soft, c.wanted), c.want) << c.soft << " " << c.wanted;
}

// The soft limit is raised to the hard one; a hard limit below what the
// connections need lowers the connection limit instead of failing.
TEST(FdLimit, RaisesTheSoftLimitAndFitsTheConnections) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  const ConnectionBudget b = FitConnections(4096);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  EXPECT_EQ(b.soft_limit, static_cast<uint64_t>(now.rlim_cur));
  EXPECT_EQ(b.connections, ConnectionsWithin(now.rlim_cur, 4096));
  EXPECT_EQ(b.lowered, b.connections < 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace kestrum::util
