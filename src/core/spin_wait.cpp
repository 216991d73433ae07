/*
 * Busy-polls with a zero timeout until an event arrives or the spin elapses; a nonpositive spin
 * returns false immediately.
 */
#include "core/spin_wait.h"

namespace velk {

bool spin_poll(pollfd* fds, nfds_t count, std::chrono::microseconds spin) {
  if (spin <= spin.zero()) return false;
  const auto until = std::chrono::steady_clock::now() + spin;
  do {
    if (::poll(fds, count, 0) > 0) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace velk
