#pragma once
// The process_* metrics, read from /proc at scrape time (Linux). Where
// /proc is missing (a Mac) the values are absent and nothing is printed.

#include <string>

namespace kestrum::metrics {

// process_resident_memory_bytes, process_open_fds and
// process_start_time_seconds in the text exposition format.
void AppendProcessText(std::string& out);

}  // namespace kestrum::metrics
