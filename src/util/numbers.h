#pragma once
// Lenient number reading for form fields, query parameters and path
// parameters: base-10, an optional sign, nothing else around the digits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::util {

struct ParsedInt {
  int64_t value = 0;  // on overflow, the nearest end of the int64 range
  bool ok = false;    // false for text that is not a number or overflows
};

// "+12", "-7", "007"; not "", "1.5", " 1", "0x1".
ParsedInt ParseInt64(std::string_view text);

// A finite decimal floating-point number ("12.5", "-1e3", "+0.5"); nullopt
// otherwise, including NaN and infinities, which JSON cannot carry.
std::optional<double> ParseFloat64(std::string_view text);

// The value of one hex digit of either case, -1 for any other character.
int HexDigitValue(char c);

}  // namespace kestrum::util
