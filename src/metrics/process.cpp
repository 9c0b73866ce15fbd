/*
 * Reads memory use, open descriptors and start time from /proc on each call and prints them as
 * gauges. Each reader returns nullopt when its source cannot be opened or lacks the value, and
 * gauge then prints nothing, so one missing value does not hold back the others.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "metrics/text.h"

namespace kestrum::metrics {
namespace {

std::optional<double> residentBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // The first two fields of statm are total and resident size in pages, hence the page size
  // factor: 1,000 pages of 4,096 bytes are 4,096,000 bytes.
  if (!(in >> size >> resident)) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::optional<double> openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  // Skips "." and "..". The descriptor opendir holds is listed too: with three others open, n
  // reaches 4 and 3 is returned.
  uint64_t n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return static_cast<double>(n - 1);  // not the directory's own descriptor
}

// Start time since the epoch: boot time (btime of /proc/stat) plus the
// process's start in clock ticks after boot (field 22 of /proc/self/stat).
std::optional<double> startTime() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  size_t close = line.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it, so the first word read is field 3; this is why
  // the loop starts at 3.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  uint64_t start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  // Still zero if the line ended before field 22.
  if (start_ticks == 0) return std::nullopt;

  std::ifstream sys("/proc/stat");
  uint64_t btime = 0;
  while (std::getline(sys, line))
    if (line.rfind("btime ", 0) == 0) btime = std::stoull(line.substr(6));
  if (btime == 0) return std::nullopt;
  // With btime 1,700,000,000 and 12,345 ticks at 100 per second, the result is 1,700,000,123.45.
  return static_cast<double>(btime) + static_cast<double>(start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void gauge(std::string& out, const char* name, const char* help, std::optional<double> v) {
  if (!v) return;
  AppendHeader(out, name, "gauge", help);
  out.append(name).push_back(' ');
  AppendNumber(out, *v);
  out.push_back('\n');
}

}  // namespace

void AppendProcessText(std::string& out) {
  gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", residentBytes());
  gauge(out, "process_open_fds", "Number of open file descriptors.", openFds());
  gauge(out, "process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
        startTime());
}

}  // namespace kestrum::metrics
