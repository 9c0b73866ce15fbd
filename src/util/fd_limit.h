#pragma once
// The open-files budget of the process and how many connections fit in it.
// Each connection may hold its socket and one file that it is serving; a
// fixed reserve stays for the store, the worker pool's files and the child
// processes.

#include <cstdint>

namespace kestrum::util {

inline constexpr uint64_t kFdReserve = 256;
inline constexpr uint64_t kFdsPerConnection = 2;

// The largest connection limit, at most wanted and at least 1, that fits
// within an open-files limit of soft_limit.
int ConnectionsWithin(uint64_t soft_limit, int wanted);

struct ConnectionBudget {
  int connections = 0;      // the effective connection limit
  uint64_t soft_limit = 0;  // the open-files limit after raising it
  uint64_t hard_limit = 0;
  bool lowered = false;     // connections < the wanted limit
};

// Raises the soft open-files limit as far as the hard limit allows, then
// fits wanted connections into it. Never fails: where the limit cannot be
// raised, the one in force is used.
ConnectionBudget FitConnections(int wanted);

}  // namespace kestrum::util
