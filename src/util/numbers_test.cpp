/*
 * Table tests for the integer and floating-point parsers; a failing row prints its input text.
 */
#include "util/numbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrum::util {
namespace {

TEST(NumbersTest, ParseInt64) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t value;
    bool ok;
  } cases[] = {
      {"0", 0, true},          {"007", 7, true},       {"+2024", 2024, true},
      {"-5", -5, true},        {"", 0, false},         {"+", 0, false},
      {"-", 0, false},         {"2024x", 0, false},    {"12.5", 0, false},
      {" 1", 0, false},        {"1 ", 0, false},       {"0x10", 0, false},
      {"9223372036854775807", kMax, true},             {"-9223372036854775808", kMin, true},
      {"9223372036854775808", kMax, false},            {"-9223372036854775809", kMin, false},
      {"99999999999999999999999", kMax, false},
  };
  for (const auto& c : cases) {
    // The value matters in rejected rows too: 0 for malformed text, the nearest end of the range
    // for an overflow.
    ParsedInt p = ParseInt64(c.text);
    EXPECT_EQ(p.value, c.value) << c.text;
    EXPECT_EQ(p.ok, c.ok) << c.text;
  }
}

// The rejected rows reach different checks: "1.5x" leaves a character unread, "1e999" is out of
// range, "inf" parses but is not finite, and "+-1" stops at the second sign.
TEST(NumbersTest, ParseFloat64) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"12.5", 12.5}, {"-0.25", -0.25}, {"+3", 3.0}, {"1e3", 1000.0}, {"0", 0.0},
      {"", std::nullopt}, {"abc", std::nullopt}, {"1.5x", std::nullopt}, {"NaN", std::nullopt},
      {"inf", std::nullopt}, {"-Infinity", std::nullopt}, {"1e999", std::nullopt}, {"+-1", std::nullopt},
      {" 1", std::nullopt},
  };
  // Exact comparison works because 12.5, -0.25 and the whole numbers are exact in binary;
  // comparing optionals covers the nullopt rows as well.
  for (const auto& c : cases) EXPECT_EQ(ParseFloat64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kestrum::util
