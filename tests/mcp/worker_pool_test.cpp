#include "mcp/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace velk::mcp {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryTaskOnAtMostItsThreads) {
  std::atomic<int> ran{0}, running{0}, most{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 200; ++i) {
      pool.submit([&, i] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(i % 7 == 0 ? 200 : 0));
        --running;
        ++ran;
      });
    }
    ASSERT_TRUE(pool.wait_idle(10s));
    EXPECT_EQ(ran.load(), 200);
    // Idle again: a later burst is served by the same threads.
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
    ASSERT_TRUE(pool.wait_idle(10s));
  }  // an idle pool joins its threads here
  EXPECT_EQ(ran.load(), 250);
  EXPECT_LE(most.load(), 3);
}

// A pool given up while busy leaves its threads to finish what was queued.
TEST(WorkerPool, ABusyPoolLeftBehindStillRunsItsQueue) {
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    WorkerPool pool(2);
    for (int i = 0; i < 6; ++i) pool.submit([open, ran] {
      open.wait();
      ++*ran;
    });
    EXPECT_FALSE(pool.wait_idle(20ms));
  }
  gate->set_value();
  for (int i = 0; i < 500 && ran->load() < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran->load(), 6);
}

}  // namespace
}  // namespace velk::mcp
