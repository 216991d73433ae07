// A daemon process serving several sessions while one of them runs a long
// call: the others' calls wait for it, one engine call at a time, and a
// health check is answered meanwhile.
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

TEST_F(ConcurrentCallsProcessTest, OtherSessionsWaitForALongCallWhileHealthIsAnswered) {
  auto [url, token] = ensure_daemon(data_dir);
  const std::string started = dir / "started", latch = dir / "latch", marks = dir / "marks";
  auto session = [&, url = url, token = token] { return DbProxy(url, token, data_dir); };

  auto hold = std::async(std::launch::async, [&] {
    return session().call("hold", {}, Object{{"started", started}, {"latch", latch}});
  });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
  auto read = std::async(std::launch::async, [&] { return session().call("recall"); });
  auto change = std::async(std::launch::async, [&] {
    return session().call("mark_beside_hold", {}, Object{{"file", marks}});
  });

  // The hold runs until the latch appears, which only happens below: the
  // same daemon answers its health check meanwhile, and no other call ran.
  auto [again, again_token] = ensure_daemon(data_dir);
  EXPECT_EQ(again, url);
  EXPECT_EQ(lines_in(marks), 0u) << "no change ran beside the hold";

  std::ofstream(latch) << "go\n";
  hold.get();
  EXPECT_FALSE(read.get().as_bool()) << "the read ran after the hold";
  EXPECT_FALSE(change.get().as_bool()) << "the change ran after the hold";
  EXPECT_EQ(lines_in(marks), 1u);
}

}  // namespace
}  // namespace velk
