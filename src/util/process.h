#pragma once
// Runs external programs (the thumbnail tools) as child processes with a
// deadline. No shell is involved: the program is named by absolute path and
// gets its arguments as a vector. Its standard input, output and error are
// the null device, so nothing it prints reaches the service's streams.
//
// Thread-safe: any number of threads may run programs at once. Each call
// waits for its own child only (waitpid on that pid), installs no signal
// handler, and reaps the child on every way out, so no zombie is left.

#include <chrono>
#include <string>
#include <vector>

#include "util/result.h"

namespace kestrum::util {

// Starts path with argv[0] = path followed by args, and waits until it ends
// or the deadline passes. At the deadline the child's process group (the
// child and whatever it started) is killed with SIGKILL and reaped.
//
// Success only for exit status 0. Otherwise the error text is:
//   "exit status N"               the program exited with N != 0
//   "signal: killed"              killed, by the deadline among others
//   "signal: <description>"       ended by another signal, lower-case
//   "posix_spawn <path>: <text>"  the program could not be started
//                                 (strerror text, e.g. No such file or directory)
Error RunProcess(const std::string& path, const std::vector<std::string>& args,
                 std::chrono::steady_clock::time_point deadline);

inline Error RunProcess(const std::string& path, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) {
  return RunProcess(path, args, std::chrono::steady_clock::now() + timeout);
}

}  // namespace kestrum::util
