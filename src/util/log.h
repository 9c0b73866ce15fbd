#pragma once
// The process-wide logger: standard error, each line prefixed with the local
// time "2025/03/20 14:05:09 ". Lines from many threads are written whole.

#include <spdlog/spdlog.h>

#include <string_view>

namespace kestrum::log {

// Installs the logger. Safe to call more than once; the first call wins.
void Init();

// Writes one line (a trailing newline in msg is not doubled).
void Line(std::string_view msg);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line, then ends the process at once with status 1; nothing
// registered to run at normal exit runs.
[[noreturn]] void Fatal(std::string_view msg);

}  // namespace kestrum::log
