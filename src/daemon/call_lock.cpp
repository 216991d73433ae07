/*
 * Uses held_ to mark a running engine call and claimed_ as a one-way switch. lock waits until the
 * lock is free or claimed, so after a claim every waiter wakes and returns false.
 */
#include "daemon/call_lock.h"

namespace velk {

bool CallLock::lock() {
  std::unique_lock lk(mutex_);
  cv_.wait(lk, [this] { return !held_ || claimed_; });
  if (claimed_) return false;
  held_ = true;
  return true;
}

void CallLock::unlock() {
  {
    std::lock_guard lk(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

void CallLock::turn_away() {
  {
    std::lock_guard lk(mutex_);
    claimed_ = true;
  }
  cv_.notify_all();
}

void CallLock::claim_for_exit() {
  turn_away();
  std::unique_lock lk(mutex_);
  cv_.wait(lk, [this] { return !held_; });
  held_ = true;
}

}  // namespace velk
