// A daemon process serving several sessions while one of them runs a long
// change: the others' reads are answered meanwhile, and their changes wait
// for it, since only one change runs at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "daemon/daemon_test_support.h"
#include "daemon/db_proxy.h"
#include "daemon/rendezvous.h"

namespace velk {
namespace {

using namespace testing_support;

class ConcurrentCallsProcessTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string data_dir = dir / "data";
  FakeDaemonSpawns spawns{data_dir};
};

TEST_F(ConcurrentCallsProcessTest, ReadsAreAnsweredWhileALongChangeRunsAndChangesWaitForIt) {
  auto [url, token] = ensure_daemon(data_dir);
  const std::string started = dir / "started", latch = dir / "latch", marks = dir / "marks";
  auto session = [&, url = url, token = token] { return DbProxy(url, token, data_dir); };

  auto hold = std::async(std::launch::async, [&] {
    return session().call("hold", {}, Object{{"started", started}, {"latch", latch}});
  });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
  auto change = std::async(std::launch::async, [&] {
    return session().call("mark_beside_hold", {}, Object{{"file", marks}});
  });

  // The hold runs until the latch appears, which only happens below: every
  // answer here came while it ran.
  DbProxy reader = session();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reader.call("recall").as_bool()) << "read " << i;
  EXPECT_EQ(lines_in(marks), 0u) << "no change ran beside the hold";

  std::ofstream(latch) << "go\n";
  hold.get();
  EXPECT_FALSE(change.get().as_bool()) << "the change ran after the hold";
  EXPECT_EQ(lines_in(marks), 1u);
}

}  // namespace
}  // namespace velk
