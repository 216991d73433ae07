// One store, many threads: writes, recalls, queries and changes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

// Eight threads share four tenants, two threads each, and every thread writes 60 memories while
// interleaving recalls, queries and deletes.
TEST(ConcurrencyTest, EightThreadsWritingAndRecallingLoseNothing) {
  TempDir dir;
  OndrelDB db(dir.path(), {{"durability", "normal"}});
  constexpr int kThreads = 8, kWrites = 60;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> written;  // (tenant, id)
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string tenant = "tenant-" + std::to_string(t % 4);
      try {
        for (int i = 0; i < kWrites; ++i) {
          std::string word = "topic" + std::to_string(i % 5);
          std::string id = remember(db, tenant, "thread " + std::to_string(t) + " wrote about " + word);
          {
            std::lock_guard<std::mutex> g(mu);
            written.emplace_back(tenant, id);
          }
          // Any recall result that belongs to another tenant counts as a failure, so tenant
          // isolation is checked while the writes race.
          for (const Value& r : recall(db, tenant, word))
            if (r.get("tenant_id")->as_str() != tenant) ++failures;
          if (i % 10 == 0) db.call("query", {}, {{"tenant_id", tenant}, {"limit", 20}});
          // i % 15 == 0 holds for i = 0, 15, 30 and 45, so each thread deletes 4 of its 60 writes:
          // 32 deletions out of 480 events in all.
          if (i % 15 == 0) db.call("soft_delete", {id});
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(written.size(), static_cast<size_t>(kThreads * kWrites));
  Object stats = db.stats();
  EXPECT_EQ(stats.find("total_events")->as_int(), kThreads * kWrites);
  EXPECT_EQ(stats.find("deleted_events")->as_int(), kThreads * 4);
  // Every write is in the store and in its tenant's indexes, after a reopen too.
  db.close();
  OndrelDB again(dir.path());
  size_t found = 0;
  // get_scoped returns null for a deleted record, so 480 − 32 = 448 records should be found.
  for (const auto& [tenant, id] : written) found += !again.call("get_scoped", {id, tenant}).is_null();
  EXPECT_EQ(found, written.size() - kThreads * 4);
  // A clean close leaves nothing to rebuild, so the reopen rebuilds no features.
  EXPECT_EQ(again.stats().find("features_rebuilt_at_open")->as_int(), 0);
}

}  // namespace
}  // namespace velk::testing
