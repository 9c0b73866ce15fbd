/*
 * Turns the open-files limit of the process into a connection count: FitConnections raises the
 * soft limit where it can, then leaves the arithmetic to ConnectionsWithin.
 */
#include "util/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace kestrum::util {

int ConnectionsWithin(uint64_t soft_limit, int wanted) {
  const uint64_t want = static_cast<uint64_t>(std::max(1, wanted));
  // The comparison guards the unsigned subtraction, which would wrap for a limit below the
  // reserve. A limit of 1024 gives (1024 - 256) / 2 = 384.
  const uint64_t fit = soft_limit > kFdReserve ? (soft_limit - kFdReserve) / kFdsPerConnection : 0;
  return static_cast<int>(std::max<uint64_t>(1, std::min(want, fit)));
}

ConnectionBudget FitConnections(int wanted) {
  ConnectionBudget b;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur != rl.rlim_max) {
      rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        rl = raised;
      } else {
#ifdef OPEN_MAX
        // macOS reports an unlimited hard limit but refuses it.
        raised.rlim_cur = std::max<rlim_t>(rl.rlim_cur, OPEN_MAX);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
#endif
      }
    }
    b.soft_limit = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
    b.hard_limit = rl.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_max);
  } else {
    // An unreadable limit counts as unlimited, so wanted alone decides.
    b.soft_limit = b.hard_limit = UINT64_MAX;
  }
  b.connections = ConnectionsWithin(b.soft_limit, wanted);
  // A wanted of 0 yields one connection and is not lowered.
  b.lowered = b.connections < wanted;
  return b;
}

}  // namespace kestrum::util
