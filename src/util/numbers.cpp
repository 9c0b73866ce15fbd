/*
 * Number readers that take the whole text or reject it, reporting failure through the return value
 * and ignoring the locale.
 */
#include "util/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrum::util {

ParsedInt ParseInt64(std::string_view s) {
  ParsedInt r;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return r;
  uint64_t acc = 0;
  // The negative side reaches one further, so 9223372036854775808 fits only after a minus.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return r;
    const uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, so acc cannot wrap. The loop still runs on after an overflow,
    // because a later non-digit must give value 0, not the range end.
    if (!overflow && acc > (limit - d) / 10) overflow = true;
    if (!overflow) acc = acc * 10 + d;
  }
  if (overflow) {
    r.value = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return r;
  }
  // Negating while unsigned also works for the minimum, whose magnitude int64_t cannot hold.
  r.value = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  r.ok = true;
  return r;
}

std::optional<double> ParseFloat64(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars would accept the minus left over from "+-1".
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kestrum::util
