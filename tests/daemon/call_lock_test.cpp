// The call lock: one engine call at a time, and the graceful exit after the
// running one and before any other.
#include "daemon/call_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace velk {
namespace {

TEST(CallLock, ASecondCallWaitsForTheFirst) {
  CallLock lock;
  ASSERT_TRUE(lock.lock());
  std::atomic<bool> first_done{false};
  // The second lock() runs on another thread and must block. first_done is set before unlock, so
  // reading true after acquiring shows that it waited.
  auto second = std::async(std::launch::async, [&] {
    bool got = lock.lock();
    bool after_first = first_done.load();
    if (got) lock.unlock();
    return got && after_first;
  });
  first_done = true;
  lock.unlock();
  EXPECT_TRUE(second.get()) << "the second call ran only after the first let go";
}

TEST(CallLock, TheExitWaitsForTheHolderAndAdmitsNobodyAfter) {
  CallLock lock;
  ASSERT_TRUE(lock.lock());
  std::atomic<bool> let_go{false};
  auto exit = std::async(std::launch::async, [&] {
    // claim_for_exit blocks until the holder unlocks and then keeps the lock; from then on lock()
    // returns false instead of waiting.
    lock.claim_for_exit();
    return let_go.load();
  });
  let_go = true;
  lock.unlock();
  EXPECT_TRUE(exit.get()) << "the exit claimed the lock after the holder let go";
  EXPECT_FALSE(lock.lock());
}

TEST(CallLock, TurningAwayReleasesACallWaitingForItsTurn) {
  CallLock lock;
  ASSERT_TRUE(lock.lock());
  auto waiting = std::async(std::launch::async, [&] { return lock.lock(); });
  // turn_away makes the waiting lock() return false. After that, even lock() on a lock that has
  // just been released is refused.
  lock.turn_away();
  EXPECT_FALSE(waiting.get());
  lock.unlock();
  EXPECT_FALSE(lock.lock());
}

}  // namespace
}  // namespace velk
