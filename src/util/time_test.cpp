/*
 * Pins down the time values and their text forms with tables of literal cases, and checks the
 * shape of generated UUIDs. Expected unix seconds are written out as numbers, so the calendar code
 * is checked against something other than itself. Formatted texts are also parsed back, which ties
 * the writers and the two parsers to each other. Each table loop sets a trace, so a failure names
 * the row it came from.
 */
#include "util/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/uuid.h"

#include <regex>
#include <set>

namespace kestrum::util {
namespace {

constexpr int32_t kPlus8 = 8 * 3600;

// Builds a value from fields that are meant to be valid. Invalid ones fail the test without ending
// it, and the zero time stands in so the caller still gets a value.
Time at(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns, int32_t off) {
  auto t = Time::FromCivil(y, mo, d, h, mi, s, ns, off);
  EXPECT_TRUE(t.has_value());
  return t.value_or(Time());
}

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Month(), 1);
  EXPECT_EQ(zero.Day(), 1);
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatDB(zero), "0001-01-01 00:00:00+00:00");
  // The zero instant read in another offset is still zero.
  EXPECT_TRUE(zero.In(kPlus8).IsZero());
  // Unix second 0 is an ordinary instant in 1970; the zero time lies 62135596800 seconds earlier.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, CivilArithmetic) {
  struct Case {
    int64_t y;
    int mo, d, h, mi, s;
    int32_t off;
    int64_t unix;
  };
  // The rows cover both sides of the epoch, a leap day in a year divisible by 400, the first of
  // March in a century year without one, and the ends of the range 1..9999. At +08:00 the UTC date
  // is a day earlier than the local one; at -05:00 the UTC hour is five later.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 0},
      {1969, 12, 31, 23, 59, 59, 0, -1},
      {1900, 3, 1, 0, 0, 0, 0, -2203891200},
      {1, 1, 1, 0, 0, 0, 0, -62135596800},
      {9999, 12, 31, 23, 59, 59, 0, 253402300799},
      {2000, 2, 29, 12, 0, 0, 0, 951825600},
      {2024, 5, 1, 0, 30, 0, kPlus8, 1714494600},     // 2024-04-30T16:30:00Z
      {1960, 6, 15, 8, 0, 0, -5 * 3600, -301230000},  // 13:00 UTC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d << " off " << c.off);
    Time t = at(c.y, c.mo, c.d, c.h, c.mi, c.s, 0, c.off);
    EXPECT_EQ(t.Unix(), c.unix);
    // The way back starts from the literal seconds, not from t, so an error in one direction can't
    // cancel out in the other.
    Time::Civil civil = Time::FromUnix(c.unix, 0, c.off).Clock();
    EXPECT_EQ(civil.year, c.y);
    EXPECT_EQ(civil.month, c.mo);
    EXPECT_EQ(civil.day, c.d);
    EXPECT_EQ(civil.hour, c.h);
    EXPECT_EQ(civil.minute, c.mi);
    EXPECT_EQ(civil.second, c.s);
  }
}

TEST(TimeTest, FromCivilRejectsOutOfRange) {
  EXPECT_FALSE(Time::FromCivil(2023, 2, 29, 0, 0, 0, 0, 0));
  EXPECT_TRUE(Time::FromCivil(2024, 2, 29, 0, 0, 0, 0, 0));
  // 1900 is divisible by 100 but not by 400, so it has no 29 February.
  EXPECT_FALSE(Time::FromCivil(1900, 2, 29, 0, 0, 0, 0, 0));
  EXPECT_FALSE(Time::FromCivil(2024, 4, 31, 0, 0, 0, 0, 0));
  EXPECT_FALSE(Time::FromCivil(2024, 13, 1, 0, 0, 0, 0, 0));
  EXPECT_FALSE(Time::FromCivil(2024, 0, 1, 0, 0, 0, 0, 0));
  EXPECT_FALSE(Time::FromCivil(2024, 1, 0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(Time::FromCivil(2024, 1, 1, 24, 0, 0, 0, 0));
  EXPECT_FALSE(Time::FromCivil(2024, 1, 1, 0, 60, 0, 0, 0));
  EXPECT_FALSE(Time::FromCivil(2024, 1, 1, 0, 0, 60, 0, 0));
  // One past the largest nanosecond: FromCivil rejects what FromUnix would carry into the seconds.
  EXPECT_FALSE(Time::FromCivil(2024, 1, 1, 0, 0, 0, 1000000000, 0));
}

TEST(TimeTest, FromUnixNormalisesNanoseconds) {
  // One nanosecond before second 10 must borrow a whole second; truncating division would leave
  // the seconds at 10 and the nanoseconds at -1.
  Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.Unix(), 9);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  // 2.5 seconds of nanoseconds carry 2 into the seconds; the value exceeds int32_t and needs
  // FromUnix's 64-bit parameter.
  t = Time::FromUnix(10, 2500000000);
  EXPECT_EQ(t.Unix(), 12);
  EXPECT_EQ(t.Nanosecond(), 500000000);
}

TEST(TimeTest, Now) {
  Time now = Time::Now();
  EXPECT_GT(now.Year(), 2000);
  EXPECT_FALSE(now.IsZero());
  struct tm local;
  // The local fields are looked up for now's own second, so a clock tick between the calls can't
  // make them differ.
  time_t secs = now.Unix();
  ASSERT_NE(localtime_r(&secs, &local), nullptr);
  EXPECT_EQ(now.Offset(), local.tm_gmtoff);
  EXPECT_EQ(now.Hour(), local.tm_hour);
  EXPECT_EQ(now.Day(), local.tm_mday);
}

TEST(TimeTest, Format) {
  struct Case {
    Time t;
    const char* db;
    const char* rfc;
  };
  // Offsets of -03:30 and +05:45 check that the minutes are written without a sign of their own;
  // year 987 needs a leading zero, and a single nanosecond needs all nine digits.
  const Case cases[] = {
      {at(2025, 3, 20, 14, 5, 9, 123000000, kPlus8), "2025-03-20 14:05:09.123+08:00",
       "2025-03-20T14:05:09.123+08:00"},
      {at(2025, 3, 20, 6, 5, 9, 0, 0), "2025-03-20 06:05:09+00:00", "2025-03-20T06:05:09Z"},
      {at(2025, 3, 20, 6, 5, 9, 1, 0), "2025-03-20 06:05:09.000000001+00:00",
       "2025-03-20T06:05:09.000000001Z"},
      {at(2025, 3, 20, 6, 5, 9, 123456000, kPlus8), "2025-03-20 06:05:09.123456+08:00",
       "2025-03-20T06:05:09.123456+08:00"},
      {at(2025, 3, 20, 6, 5, 9, 500000000, -(3 * 3600 + 30 * 60)),
       "2025-03-20 06:05:09.5-03:30", "2025-03-20T06:05:09.5-03:30"},
      {at(1969, 7, 20, 20, 17, 40, 0, 0), "1969-07-20 20:17:40+00:00", "1969-07-20T20:17:40Z"},
      {at(987, 1, 2, 3, 4, 5, 0, 345 * 60), "0987-01-02 03:04:05+05:45",
       "0987-01-02T03:04:05+05:45"},
      {at(9999, 12, 31, 23, 59, 59, 999999999, 0), "9999-12-31 23:59:59.999999999+00:00",
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc);
    EXPECT_EQ(FormatDB(c.t), c.db);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc);
    // Both forms read back as the same instant in the same offset.
    EXPECT_EQ(ParseDB(c.db), c.t);
    auto back = ParseRFC3339(c.rfc);
    // Stops the test here on a parse error, since value would then be just the zero time.
    ASSERT_TRUE(back.ok()) << back.error.message();
    EXPECT_EQ(back.value, c.t);
  }
}

// Years beyond four digits and offsets beyond 99 hours (only FromUnix makes
// them) keep printf's widths.
TEST(TimeTest, FormatWideFields) {
  // One second past the end of 9999, where the year no longer fits the hand-written digits.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(253402300800)), "10000-01-01T00:00:00Z");
  // One second before year 0 falls in year -1; printf's width of 4 counts the sign, hence "-001".
  EXPECT_EQ(FormatDB(Time::FromUnix(-62167219201)), "-001-12-31 23:59:59+00:00");
  // 360000 seconds are 100 hours, so the local time is 4 days and 4 hours after the epoch and the
  // offset takes three hour digits.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(0, 0, 360000)), "1970-01-05T04:00:00+100:00");
  // 99:59 is the widest offset that two hour digits hold. It is 4 days less... 3 hours and 59
  // minutes more than 4 days, which puts the local time at 20:01 on 27 December.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(0, 5, -(99 * 3600 + 59 * 60))),
            "1969-12-27T20:01:00.000000005-99:59");
  // The leading x shows that the text is appended and does not replace what out holds.
  std::string out = "x";
  AppendRFC3339(out, Time::FromUnix(0, 120000000, 0));
  EXPECT_EQ(out, "x1970-01-01T00:00:00.12Z");
}

TEST(TimeTest, ParseDB) {
  struct Case {
    const char* text;
    const char* rfc;  // expected value; "" = the zero time
  };
  // Ten fraction digits fail here, while ParseRFC3339 would cut them to nine. An offset is
  // accepted only after seconds, and only one trailing Z is dropped, so "ZZ" fails.
  const Case cases[] = {
      // The column default (UTC, to the second) and our own form.
      {"2025-03-20 06:05:09", "2025-03-20T06:05:09Z"},
      {"2025-03-20 14:05:09.123+08:00", "2025-03-20T14:05:09.123+08:00"},
      {"2025-03-20 14:05:09+08:00", "2025-03-20T14:05:09+08:00"},
      {"2025-03-20 14:05:09.123456789-07:00", "2025-03-20T14:05:09.123456789-07:00"},
      {"2025-03-20 14:05:09+00:00", "2025-03-20T14:05:09Z"},
      // 'T' in place of the blank.
      {"2025-03-20T14:05:09.5+08:00", "2025-03-20T14:05:09.5+08:00"},
      {"2025-03-20T06:05:09", "2025-03-20T06:05:09Z"},
      {"2025-03-20T06:05", "2025-03-20T06:05:00Z"},
      // Without offset, fraction, seconds; bare date.
      {"2025-03-20 06:05:09.25", "2025-03-20T06:05:09.25Z"},
      {"2025-03-20 06:05", "2025-03-20T06:05:00Z"},
      {"2025-03-20", "2025-03-20T00:00:00Z"},
      // A trailing Z is UTC.
      {"2025-03-20T06:05:09Z", "2025-03-20T06:05:09Z"},
      {"2025-03-20T06:05:09.120Z", "2025-03-20T06:05:09.12Z"},
      {"2025-03-20Z", "2025-03-20T00:00:00Z"},
      // Before 1970.
      {"1950-01-01 00:00:00-05:00", "1950-01-01T00:00:00-05:00"},
      // Text that fits no form.
      {"", ""},
      {"garbage", ""},
      {"2025-3-20", ""},
      {"2025-03-20 6:05:09", ""},
      {"2025-03-20  06:05:09", ""},
      {"2025-03-20 06:05:09.", ""},
      {"2025-03-20 06:05:09.1234567890", ""},
      {"2025-03-20 06:05+08:00", ""},
      {"2025-03-20 06:05:09+0800", ""},
      {"2025-03-20 06:05:09+08", ""},
      {"2025-03-20 06:05:09 ", ""},
      {"2025-03-20 06:05:09ZZ", ""},
      {"2025-03-20 06", ""},
      {"2025-02-30", ""},
      {"2025-13-01 00:00:00", ""},
      {"2025-03-20 24:00:00", ""},
      {"2025-03-20 23:60:00", ""},
      {"2025-03-20 23:59:60", ""},
      {"2025-03-20 23:59:59+24:00", ""},
      {"1741500000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Time t = ParseDB(c.text);
    if (*c.rfc == '\0') {
      EXPECT_TRUE(t.IsZero());
      // IsZero ignores the offset, so the offset is checked on its own.
      EXPECT_EQ(t.Offset(), 0);
    } else {
      EXPECT_EQ(FormatRFC3339(t), c.rfc);
    }
  }
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    const char* text;
    const char* want;  // "" = must fail
  };
  // Stricter than ParseDB about the form: a blank separator, missing seconds or a missing zone
  // fails. -00:00 parses as offset 0 and is therefore written back as Z.
  const Case cases[] = {
      {"2024-05-01T08:30:00+08:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T08:30:00Z", "2024-05-01T08:30:00Z"},
      {"2024-05-01T08:30:00+00:00", "2024-05-01T08:30:00Z"},
      {"2024-05-01T08:30:00-00:00", "2024-05-01T08:30:00Z"},
      {"2024-05-01T08:30:00.123-09:30", "2024-05-01T08:30:00.123-09:30"},
      {"2024-05-01T08:30:00.1234567891234Z", "2024-05-01T08:30:00.123456789Z"},
      {"1901-12-13T20:45:52Z", "1901-12-13T20:45:52Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"", ""},
      {"2024-05-01", ""},
      {"2024-05-01 08:30:00Z", ""},
      {"2024-05-01T08:30:00", ""},
      {"2024-05-01T08:30Z", ""},
      {"2024-05-01T08:30:00.Z", ""},
      {"2024-05-01T08:30:00+8:00", ""},
      {"2024-05-01T08:30:00+0800", ""},
      {"2024-05-01T08:30:00+24:00", ""},
      {"2024-05-01T08:30:00+08:60", ""},
      {"2024-05-01T08:30:00Z ", ""},
      {"2024-02-30T08:30:00Z", ""},
      {"2024-05-01T24:00:00Z", ""},
      {"2024-05-01T23:59:60Z", ""},
      {"2024-05-01T08:30:00ZZ", ""},
      {"not a time", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRFC3339(c.text);
    if (*c.want == '\0') {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error.message();
      EXPECT_EQ(FormatRFC3339(r.value), c.want);
    }
  }
}

// A capture time keeps the client's offset: its calendar date is the local
// one, not the UTC one, and it survives a trip through the database form.
TEST(TimeTest, OffsetKeptThroughDatabaseForm) {
  auto r = ParseRFC3339("2024-05-01T00:30:00+08:00");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.Year(), 2024);
  EXPECT_EQ(r.value.Month(), 5);
  EXPECT_EQ(r.value.Day(), 1);
  // 00:30 on 1 May at +08:00 is 16:30 on 30 April in UTC.
  EXPECT_EQ(r.value.UTC().Day(), 30);
  EXPECT_EQ(FormatDB(r.value), "2024-05-01 00:30:00+08:00");
  Time back = ParseDB(FormatDB(r.value));
  EXPECT_EQ(back.Offset(), kPlus8);
  // Equal compares the instant alone, while the inequality below also sees that the offsets are
  // 28800 and 0.
  EXPECT_TRUE(back.Equal(r.value.UTC()));
  EXPECT_NE(back, r.value.UTC());
}

TEST(TimeTest, JSON) {
  // The library finds the to_json hook by argument-dependent lookup, because it sits in the same
  // namespace as Time.
  nlohmann::json j = {{"t", at(2025, 3, 20, 6, 5, 9, 0, 0)}, {"zero", Time()}};
  EXPECT_EQ(j.dump(), R"({"t":"2025-03-20T06:05:09Z","zero":"0001-01-01T00:00:00Z"})");
}

TEST(UUIDTest, CanonicalRandomVersion4) {
  // The fixed 4 is the version digit, and [89ab] are the hex digits whose top two bits are the
  // variant's 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // A set drops duplicates, so a final size of 100 shows that no id came up twice.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kestrum::util
