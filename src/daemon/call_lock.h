// The daemon's engine call lock: reads side by side, store changes one at a
// time beside them, and none of either after the graceful exit has claimed it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velk {

// Changes take turns because the engine runs a call that keeps its reply
// under a request id with its one connection in call mode (engine/store.h):
// whatever else changes the store meanwhile would join that call's
// transaction. Reads change nothing, so they run beside a change, and a long
// change keeps no read waiting beyond the engine's own lock slices.
//
// Any thread may release it, so that the graceful exit can hold it to the
// end of the process while another thread tears down. Once the exit has
// claimed it, nobody else gets it: a request turned away knows that its
// operation never ran.
class CallLock {
 public:
  enum class Kind { kRead, kChange };

  // Waits for the lock of that kind; false, without it, once the exit has
  // claimed it.
  bool lock(Kind kind);
  void unlock(Kind kind);
  // Turns away every waiting and later lock(); holders keep the lock until
  // they let go.
  void turn_away();
  // Turns away, then waits for every running holder and keeps the lock for good.
  void claim_for_exit();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t reads_ = 0;
  bool changing_ = false;
  bool claimed_ = false;
};

// Holds a CallLock for one scope.
class CallTurn {
 public:
  CallTurn(CallLock& lock, CallLock::Kind kind) : lock_(lock), kind_(kind), held_(lock.lock(kind)) {}
  ~CallTurn() {
    if (held_) lock_.unlock(kind_);
  }
  CallTurn(const CallTurn&) = delete;
  CallTurn& operator=(const CallTurn&) = delete;
  // False when the exit had claimed the lock.
  bool held() const { return held_; }

 private:
  CallLock& lock_;
  const CallLock::Kind kind_;
  const bool held_;
};

}  // namespace velk
