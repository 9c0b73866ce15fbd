#pragma once
// The process-wide logger: standard error, each line prefixed with the local
// time "2025/03/20 14:05:09 ". Lines from many threads are written whole.
//
// Two ways in. Line writes at once (start-up, failures, rare events).
// Request writes through a buffer of the calling thread that takes no lock:
// a background thread writes all such buffers out at least every 100 ms,
// and Line, Flush and Fatal write them out first, so that what is on
// standard error keeps each thread's order.
//
// Written here rather than through spdlog: spdlog used as sparingly as it
// allows (header-only over the shared fmt, one logger, one stderr sink, the
// same buffering) kept ~170 KiB more resident in an idle server.

#include <fmt/format.h>

#include <string_view>

namespace kestrum::log {

// Writes one line (a trailing newline in msg is not doubled).
void Line(std::string_view msg);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes one line through the calling thread's buffer (the request log).
void Request(std::string_view msg);

template <class... Args>
void RequestPrintf(fmt::format_string<Args...> f, Args&&... args) {
  Request(fmt::format(f, std::forward<Args>(args)...));
}

// Writes out every thread's buffered lines now.
void Flush();

// Writes the line, then ends the process at once with status 1; nothing
// registered to run at normal exit runs.
[[noreturn]] void Fatal(std::string_view msg);

}  // namespace kestrum::log
