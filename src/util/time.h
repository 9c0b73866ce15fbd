#pragma once
// Time values that keep the UTC offset they were made with, and the text
// forms the service reads and writes: RFC 3339 on the wire and the two forms
// the database holds.
//
// A Time is a plain value (copy freely, safe to share between threads). It is
// an instant (unix seconds and nanoseconds) plus the offset from UTC, in
// seconds, in which its calendar fields are read and in which it is written.
// Two Times may be the same instant in different offsets: operator== compares
// instant and offset, Equal() only the instant.
//
// Calendar arithmetic is proleptic Gregorian and works for any year that fits
// (years 1..9999 are the ones the text forms carry), including times before
// 1970; it does not depend on the C library's gmtime/timegm limits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kestrum::util {

class Time {
 public:
  // Calendar fields in the value's own offset.
  struct Civil {
    int64_t year = 1;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..59
  };

  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The current time in the local zone, carrying the local offset.
  static Time Now();

  // The instant `sec` seconds (+ nsec) after 1970-01-01T00:00:00Z, read in
  // `offset_seconds`. nsec is normalised into [0, 1e9).
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset_seconds = 0);

  // The wall-clock time given in `offset_seconds`. Returns nullopt when a
  // field is out of range (month 1-12, day valid for the month, hour < 24,
  // minute < 60, second < 60, nsec < 1e9).
  static std::optional<Time> FromCivil(int64_t year, int month, int day, int hour, int minute,
                                       int second, int32_t nsec, int32_t offset_seconds);

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }

  Civil Clock() const;
  int64_t Year() const { return Clock().year; }
  int Month() const { return Clock().month; }
  int Day() const { return Clock().day; }
  int Hour() const { return Clock().hour; }
  int Minute() const { return Clock().minute; }
  int Second() const { return Clock().second; }

  // True for the instant 0001-01-01T00:00:00Z, whatever the offset.
  bool IsZero() const;

  // The same instant read in another offset.
  Time In(int32_t offset_seconds) const { return FromUnix(sec_, nsec_, offset_seconds); }
  Time UTC() const { return In(0); }

  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool operator==(const Time&) const = default;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The form in which the service writes times into the database:
// "2025-03-20 14:05:09.123+08:00". Up to nine fractional digits, trailing
// zeros dropped, no point when the fraction is zero; UTC is "+00:00".
std::string FormatDB(const Time& t);

// Reads a time column. Accepts, with a blank or 'T' between date and time:
//   date time[.fraction][±hh:mm]     (fraction 1-9 digits; no offset = UTC)
//   date hh:mm                       (no seconds, UTC)
//   date                             (midnight UTC)
// and any of these with one trailing 'Z'. A value with an offset keeps it.
// Anything else reads as the zero time.
Time ParseDB(std::string_view text);

// Strict RFC 3339 date-time, as clients send it ("2024-05-01T08:30:00+08:00",
// "2024-05-01T00:30:00.5Z"). The offset is kept. Fractions longer than nine
// digits are truncated to nanoseconds. Malformed or out-of-range text gives
// an error.
Result<Time> ParseRFC3339(std::string_view text);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and "Z"
// whenever the offset is zero, else "+08:00". The zero time gives
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Time& t);

// The same text appended to out, or written at out (which must have room
// for kTimeTextMax bytes; returns the end of the text).
inline constexpr size_t kTimeTextMax = 64;
void AppendRFC3339(std::string& out, const Time& t);
char* WriteRFC3339(char* out, const Time& t);

// nlohmann::json hook: a Time is written as its RFC 3339 text.
template <class BasicJsonType>
void to_json(BasicJsonType& j, const Time& t) {
  j = FormatRFC3339(t);
}

}  // namespace kestrum::util
