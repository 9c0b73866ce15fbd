/*
 * Pins the exact text of media ids and their base 36 seconds, including short ids, times before
 * 1970 and the int64_t limit.
 */
#include "api/media_id.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrum::api {
namespace {

TEST(MediaIDTest, DeviceExternalAndBase36Seconds) {
  auto at = [](const char* rfc3339) { return util::ParseRFC3339(rfc3339).value; };
  struct Case {
    std::string device, external;
    util::Time captured;
    std::string id;
  } cases[] = {
      {"3f2a9c1e-0b7d-4c55-9e61-1a2b3c4d5e6f", "ABCD1234/L0/001", at("2024-05-01T08:30:00+08:00"),
       "3f2a9c1e-ABCD1234-scs6q0"},
      {"d1", "e", at("1970-01-01T00:00:00Z"), "d1-e-0"},
      {"d1", "e", at("1969-12-31T23:59:59Z"), "d1-e--1"},
      {"d1", "x", at("1900-01-01T00:00:00Z"), "d1-x--" + base36(2208988800)},
      {"abcdefghij", "0123456789", at("1970-01-01T00:00:36Z"), "abcdefgh-01234567-10"},
  };
  // The first case's 08:30 at +08:00 is 00:30 UTC, second 1714523400, hence "scs6q0"; 36 seconds
  // give "10".
  for (const auto& c : cases) EXPECT_EQ(makeMediaID(c.device, c.external, c.captured), c.id) << c.id;
  EXPECT_EQ(base36(35), "z");
  // The minimum has no positive int64_t counterpart, so this covers the unsigned negation.
  EXPECT_EQ(base36(std::numeric_limits<int64_t>::min()), "-1y2p0ij32e8e8");
}

}  // namespace
}  // namespace kestrum::api
