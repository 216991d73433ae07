// A short spin before a wait for the next message of a peer that sends its
// messages back to back. On a VM whose idle CPUs halt, a thread that sleeps
// between messages wakes on a CPU whose caches others have used, and the
// whole next piece of work runs slower; polling without sleeping for a
// moment keeps it hot. Only a peer that streams pays for it.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>

namespace velk {

// A moment one thread records and others read without a lock: when a
// peer's last message was sent or received. time_point::min() until the
// first.
class SharedMoment {
 public:
  void mark() { rep_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point get() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(rep_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> rep_{
      std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
};

// How long a wait spins while its peer streams. It costs up to this much
// CPU per reply while a stream lasts, and nothing for a peer that sends
// seconds apart. At 100 µs the poll mostly ended before a benchmark
// client's next call came; 500 µs gained no more.
inline constexpr std::chrono::microseconds kSpinFor{300};

// How long the wait after the reply to a message spins: the whole window
// when that message `arrived` within the window of the reply before it
// (`replied`, time_point::min() when there was none), else nothing.
inline std::chrono::microseconds spin_after(std::chrono::steady_clock::time_point replied,
                                            std::chrono::steady_clock::time_point arrived,
                                            std::chrono::microseconds window) {
  return arrived - window <= replied ? window : std::chrono::microseconds::zero();
}

// Polls `fds` without sleeping for up to `spin`. True as soon as any of
// them has an event (their revents then tell which); false when the time
// passed with none, or at once for a spin of zero.
bool spin_poll(pollfd* fds, nfds_t count, std::chrono::microseconds spin);

}  // namespace velk
