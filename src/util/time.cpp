/*
 * Converts between calendar fields, unix seconds and text, using the C library's calendar code
 * only to learn the current local offset. Parsing runs a cursor over the text into a plain set of
 * fields; FromCivil then checks their ranges and subtracts the offset to get the stored instant.
 * Formatting goes the other way: Clock adds the offset and splits the sum into day and time of
 * day, and formatTo writes the fields into a caller's buffer. Floor division keeps the remainders
 * non-negative for times before 1970.
 */
#include "util/time.h"

#include <time.h>

#include <cstdio>

namespace kestrum::util {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, so January and February belong to the year before and the
  // leap day falls at the year's end, where it shifts no later month.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down: year -1 gives era -1, not 0,
  // and yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10,
// which is day 1 of month 1, and the final month test lifts year 1969 to 1970.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Rounds towards minus infinity, where C++ division rounds towards zero. For -1 second and 86400
// it gives day -1, which leaves 86399 seconds, 23:59:59 of the day before.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Cursor over the text being parsed. A reader that fails may have moved;
// callers give up on the whole text at the first failure.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool lit(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  bool isDigit(size_t at) const { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }
  // Exactly n decimal digits.
  bool num(int n, int& out) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (!isDigit(i + k)) return false;
      v = v * 10 + (s[i + k] - '0');
    }
    // The cursor moves only once all n digits have been seen, and out is untouched on failure.
    i += n;
    out = v;
    return true;
  }
  // '.' followed by 1..max_digits digits (further digits are consumed and
  // dropped when truncate is set, else they fail the parse).
  bool fraction(int32_t& nsec, bool truncate) {
    if (!peek('.') || !isDigit(i + 1)) return false;
    ++i;
    int64_t v = 0;
    int n = 0;
    while (isDigit(i)) {
      if (n == 9) {
        if (!truncate) return false;
        ++i;
        continue;
      }
      v = v * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    // Scales to nanoseconds: ".25" has v = 25 and n = 2, and seven multiplications give 250000000.
    for (; n < 9; ++n) v *= 10;
    nsec = static_cast<int32_t>(v);
    return true;
  }
  // "+hh:mm" or "-hh:mm".
  bool offset(int32_t& out) {
    if (!peek('+') && !peek('-')) return false;
    const bool neg = s[i] == '-';
    ++i;
    int hh, mm;
    if (!num(2, hh) || !lit(':') || !num(2, mm) || hh > 23 || mm > 59) return false;
    out = (neg ? -1 : 1) * (hh * 3600 + mm * 60);
    return true;
  }
};

struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0, offset = 0;
};

bool readDate(Cursor& c, Fields& f) {
  return c.num(4, f.year) && c.lit('-') && c.num(2, f.month) && c.lit('-') && c.num(2, f.day);
}

std::optional<Time> build(const Fields& f) {
  return Time::FromCivil(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, f.offset);
}

// Writes v (0..99) as two digits.
void two(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// ".%09d" with the trailing zeros dropped; nothing for a zero fraction.
char* writeFraction(char* p, int32_t nsec) {
  if (nsec == 0) return p;
  p[0] = '.';
  uint32_t v = static_cast<uint32_t>(nsec);
  // All nine digits are written before the trim, so p needs ten free bytes even for ".5".
  // 123000000 ends as ".123"; the early return for zero keeps a bare point from being left.
  for (int i = 9; i >= 1; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = 10;
  while (p[n - 1] == '0') --n;
  return p + n;
}

// "%c%02d:%02d" of the offset's sign, hours and minutes.
char* writeOffset(char* p, int32_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const int64_t abs = offset < 0 ? -int64_t{offset} : offset;
  const int64_t hours = abs / 3600;
  if (hours > 99) {
    // At most 596523 hours: 11 bytes and the NUL.
    return p + std::snprintf(p, 16, "%c%02lld:%02d", sign, static_cast<long long>(hours),
                             static_cast<int>(abs / 60 % 60));
  }
  p[0] = sign;
  two(p + 1, static_cast<int>(hours));
  p[3] = ':';
  two(p + 4, static_cast<int>(abs / 60 % 60));
  return p + 6;
}

// Writes "%04lld-%02d-%02d%c%02d:%02d:%02d", the fraction and the offset
// (or 'Z') at p, at most kTimeTextMax bytes; returns the end. Every time of
// a page goes through here, so the digits are written by hand; a year
// outside 0..9999 takes printf's way (at most 12 digits and a sign).
char* formatTo(char* p, const Time& t, char sep, bool z_for_utc) {
  const Time::Civil c = t.Clock();
  if (c.year >= 0 && c.year <= 9999) {
    const int y = static_cast<int>(c.year);
    two(p, y / 100);
    two(p + 2, y % 100);
    p[4] = '-';
    two(p + 5, c.month);
    p[7] = '-';
    two(p + 8, c.day);
    p[10] = sep;
    two(p + 11, c.hour);
    p[13] = ':';
    two(p + 14, c.minute);
    p[16] = ':';
    two(p + 17, c.second);
    p += 19;
  } else {
    p += std::snprintf(p, 40, "%04lld-%02d-%02d%c%02d:%02d:%02d", static_cast<long long>(c.year),
                       c.month, c.day, sep, c.hour, c.minute, c.second);
  }
  p = writeFraction(p, t.Nanosecond());
  if (z_for_utc && t.Offset() == 0) {
    *p++ = 'Z';
    return p;
  }
  return writeOffset(p, t.Offset());
}

std::string format(const Time& t, char sep, bool z_for_utc) {
  char buf[kTimeTextMax];
  return std::string(buf, formatTo(buf, t, sep, z_for_utc));
}

}  // namespace

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  time_t secs = ts.tv_sec;
  int32_t offset = 0;
  // If the lookup fails the offset stays 0 and the time reads as UTC.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return FromUnix(ts.tv_sec, ts.tv_nsec, offset);
}

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset_seconds) {
  Time t;
  // nsec may be negative or exceed a second; the floored quotient moves into the seconds and the
  // remainder lands in 0..999999999.
  t.sec_ = sec + floorDiv(nsec, 1000000000);
  t.nsec_ = static_cast<int32_t>(nsec - floorDiv(nsec, 1000000000) * 1000000000);
  t.offset_ = offset_seconds;
  return t;
}

std::optional<Time> Time::FromCivil(int64_t year, int month, int day, int hour, int minute,
                                    int second, int32_t nsec, int32_t offset_seconds) {
  // The month test must come before daysInMonth, which indexes a 12-entry table with month - 1.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || nsec < 0 ||
      nsec > 999999999) {
    return std::nullopt;
  }
  const int64_t local = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                        minute * 60 + second;
  // Offsets east of UTC are positive, so 08:30 at +08:00 is stored as 00:30 UTC; Clock adds the
  // offset back.
  return FromUnix(local - offset_seconds, nsec, offset_seconds);
}

Time::Civil Time::Clock() const {
  const int64_t local = sec_ + offset_;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t rem = local - days * kSecondsPerDay;
  Civil c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

std::string FormatDB(const Time& t) { return format(t, ' ', false); }

std::string FormatRFC3339(const Time& t) { return format(t, 'T', true); }

void AppendRFC3339(std::string& out, const Time& t) {
  char buf[kTimeTextMax];
  out.append(buf, formatTo(buf, t, 'T', true));
}

char* WriteRFC3339(char* out, const Time& t) { return formatTo(out, t, 'T', true); }

Time ParseDB(std::string_view text) {
  // One Z is dropped before any form is tried. Text without an offset is UTC anyway, and text that
  // has one before the Z keeps it.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Cursor c{text};
  Fields f;
  if (!readDate(c, f)) return Time();
  if (!c.done()) {
    if (!c.lit(' ') && !c.lit('T')) return Time();
    if (!c.num(2, f.hour) || !c.lit(':') || !c.num(2, f.minute)) return Time();
    if (!c.done()) {
      // Only the forms with seconds may carry a fraction or an offset.
      if (!c.lit(':') || !c.num(2, f.second)) return Time();
      if (c.peek('.') && !c.fraction(f.nsec, false)) return Time();
      if (!c.done() && !c.offset(f.offset)) return Time();
      if (!c.done()) return Time();
    }
  }
  // Fields that fit a form can still be out of range, such as 2025-02-30; those become the zero
  // time too.
  return build(f).value_or(Time());
}

Result<Time> ParseRFC3339(std::string_view text) {
  Cursor c{text};
  Fields f;
  bool ok = readDate(c, f) && c.lit('T') && c.num(2, f.hour) && c.lit(':') && c.num(2, f.minute) &&
            c.lit(':') && c.num(2, f.second);
  if (ok && c.peek('.')) ok = c.fraction(f.nsec, true);
  // A zone is required here. Z leaves f.offset at 0, so "Z" and "+00:00" give equal values.
  if (ok) ok = c.lit('Z') || c.offset(f.offset);
  std::optional<Time> t;
  // Text left over after the zone keeps t empty, as do out-of-range fields, and both end in the
  // same error.
  if (ok && c.done()) t = build(f);
  if (!t) return {Time(), Error("invalid RFC 3339 time: \"" + std::string(text) + "\"")};
  return {*t, Error()};
}

}  // namespace kestrum::util
