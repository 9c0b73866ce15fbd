#pragma once
// Lexical path helpers. Nothing here touches the disk; "/" is the only
// separator. Pure functions, safe from any thread.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::storage {

// The shortest lexically equal path: repeated "/" become one, "." elements
// go, ".." removes the element before it (at the start of a relative path it
// stays; at "/" it is dropped), no trailing "/". The empty path gives ".".
std::string CleanPath(std::string_view path);

// The non-empty pieces joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> pieces);

// Everything before the last "/", cleaned ("." when there is no "/").
std::string DirPath(std::string_view path);

// The path relative to root when path is root itself or lies beneath it,
// compared by whole elements (so "/a/bc" is not beneath "/a/b"); nullopt
// otherwise. Both are taken as given: clean them first.
std::optional<std::string> Within(std::string_view root, std::string_view path);

// True when value can stand as exactly one element of a path: not empty, not
// "." or "..", and free of "/" and of NUL (which would cut the path short at
// the system interface). Every client value goes through this check before
// it becomes part of a path.
bool IsPathElement(std::string_view value);

}  // namespace kestrum::storage
