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
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace kestrum::util {

// What the child may use, set in the child before it execs the program.
struct ProcessLimits {
  // RLIMIT_AS in bytes, 0 for none: an allocation beyond it fails in the
  // child (a tool asked to decode a gigapixel image ends with an error
  // instead of taking the machine's memory).
  uint64_t address_space = 0;
};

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
                 std::chrono::steady_clock::time_point deadline, const ProcessLimits& limits = {});

inline Error RunProcess(const std::string& path, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout, const ProcessLimits& limits = {}) {
  return RunProcess(path, args, std::chrono::steady_clock::now() + timeout, limits);
}

}  // namespace kestrum::util
