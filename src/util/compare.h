#pragma once

#include <string_view>

namespace kestrum::util {

// True when a and b hold the same bytes. The time taken depends only on
// the lengths, not on where the texts differ, so secrets compared with it
// cannot be guessed byte by byte.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kestrum::util
