#include "daemon/call_lock.h"

namespace velk {

bool CallLock::lock(Kind kind) {
  std::unique_lock lk(mutex_);
  if (kind == Kind::kRead) {
    if (claimed_) return false;
    ++reads_;
    return true;
  }
  cv_.wait(lk, [this] { return !changing_ || claimed_; });
  if (claimed_) return false;
  changing_ = true;
  return true;
}

void CallLock::unlock(Kind kind) {
  {
    std::lock_guard lk(mutex_);
    if (kind == Kind::kRead) {
      --reads_;
    } else {
      changing_ = false;
    }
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
  cv_.wait(lk, [this] { return reads_ == 0 && !changing_; });
  changing_ = true;
}

}  // namespace velk
