// The daemon's engine call lock: one engine call at a time, and none after
// the graceful exit has claimed it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace velk {

// Any thread may release it, so that the graceful exit can hold it to the
// end of the process while another thread tears down. Once the exit has
// claimed it, nobody else gets it: a request turned away knows that its
// operation never ran.
class CallLock {
 public:
  // Waits for the lock; false, without it, once the exit has claimed it.
  bool lock();
  void unlock();
  // Turns away every waiting and later lock(); a holder keeps the lock
  // until it lets go.
  void turn_away();
  // Turns away, then waits for the running holder and keeps the lock for good.
  void claim_for_exit();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool claimed_ = false;
};

// Holds a CallLock for one scope.
class CallTurn {
 public:
  explicit CallTurn(CallLock& lock) : lock_(lock), held_(lock.lock()) {}
  ~CallTurn() {
    if (held_) lock_.unlock();
  }
  CallTurn(const CallTurn&) = delete;
  CallTurn& operator=(const CallTurn&) = delete;
  // False when the exit had claimed the lock.
  bool held() const { return held_; }

 private:
  CallLock& lock_;
  const bool held_;
};

}  // namespace velk
