#pragma once
// UTF-8 checks for texts that must be valid where they are kept.

#include <string>
#include <string_view>

namespace kestrum::util {

// s with every invalid UTF-8 sequence replaced by U+FFFD, exactly as the
// JSON library's "replace" handler does when it writes s (a byte that
// breaks a sequence ends it and is read again; a sequence cut short at the
// end is one U+FFFD). So a text kept in this form is written as JSON
// byte for byte as the original text would have been. nullopt-free: a
// valid text comes back unchanged.
std::string ReplaceInvalidUTF8(std::string_view s);

// True when s is valid UTF-8 (ASCII fast path).
bool IsValidUTF8(std::string_view s);

}  // namespace kestrum::util
