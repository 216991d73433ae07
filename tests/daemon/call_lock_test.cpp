// The call lock: reads side by side and beside a change, changes one at a
// time, and the graceful exit after all of them and before none.
#include "daemon/call_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace velk {
namespace {

using Kind = CallLock::Kind;

TEST(CallLock, ReadsShareTheLockWithEachOtherAndWithOneChange) {
  CallLock lock;
  ASSERT_TRUE(lock.lock(Kind::kChange));
  ASSERT_TRUE(lock.lock(Kind::kRead));
  ASSERT_TRUE(lock.lock(Kind::kRead));
  lock.unlock(Kind::kRead);
  lock.unlock(Kind::kRead);
  lock.unlock(Kind::kChange);
}

TEST(CallLock, AChangeWaitsForTheRunningChangeOnly) {
  CallLock lock;
  ASSERT_TRUE(lock.lock(Kind::kChange));
  ASSERT_TRUE(lock.lock(Kind::kRead));
  std::atomic<bool> first_done{false};
  auto second = std::async(std::launch::async, [&] {
    bool got = lock.lock(Kind::kChange);
    bool after_first = first_done.load();
    if (got) lock.unlock(Kind::kChange);
    return got && after_first;
  });
  first_done = true;
  lock.unlock(Kind::kChange);
  EXPECT_TRUE(second.get()) << "the second change ran only after the first let go";
  lock.unlock(Kind::kRead);  // the read never held the change up
}

TEST(CallLock, TheExitWaitsForEveryHolderAndThenTurnsEveryoneAway) {
  CallLock lock;
  ASSERT_TRUE(lock.lock(Kind::kRead));
  ASSERT_TRUE(lock.lock(Kind::kChange));
  std::atomic<int> let_go{0};
  auto exit = std::async(std::launch::async, [&] {
    lock.claim_for_exit();
    return let_go.load();
  });
  let_go = 1;
  lock.unlock(Kind::kChange);
  let_go = 2;
  lock.unlock(Kind::kRead);
  EXPECT_EQ(exit.get(), 2) << "the exit claimed the lock after both holders let go";
  EXPECT_FALSE(lock.lock(Kind::kRead));
  EXPECT_FALSE(lock.lock(Kind::kChange));
}

TEST(CallLock, TurningAwayReleasesAChangeWaitingForItsTurn) {
  CallLock lock;
  ASSERT_TRUE(lock.lock(Kind::kChange));
  auto waiting = std::async(std::launch::async, [&] { return lock.lock(Kind::kChange); });
  lock.turn_away();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(lock.lock(Kind::kRead));
  lock.unlock(Kind::kChange);
}

}  // namespace
}  // namespace velk
