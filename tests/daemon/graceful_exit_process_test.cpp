// A daemon process that ends gracefully while calls queue behind a running
// one: the running call finishes, and every queued call is turned away in a
// way its proxy can tell from a lost reply, so that it runs exactly once on
// the next daemon instead of failing.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>

#include "daemon/daemon_test_support.h"
#include "daemon/db_proxy.h"
#include "daemon/rendezvous.h"

namespace velk {
namespace {

using namespace testing_support;

class GracefulExitProcessTest : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir dir;
  std::string data_dir = dir / "data";
  FakeDaemonSpawns spawns{data_dir};
};

TEST_P(GracefulExitProcessTest, CallsQueuedOrArrivingDuringTheExitRunOnceOnTheNextDaemon) {
  constexpr int kCalls = 12;
  auto [url, token] = ensure_daemon(data_dir);
  std::optional<Object> first = read_endpoint(data_dir);
  ASSERT_TRUE(first.has_value());
  const long first_pid = first->find("pid")->as_int();
  const std::string marks = dir / "marks";
  auto mark = [&, url = url, token = token] {
    return std::async(std::launch::async, [&, url, token] {
      return DbProxy(url, token, data_dir).call("mark", {}, Object{{"file", marks}});
    });
  };

  auto running = std::async(std::launch::async, [&, url = url, token = token] {
    Object slow{{"file", marks}, {"ms", 1500}};
    return DbProxy(url, token, data_dir).call("sleep_then_mark", {}, slow);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::future<Value>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(mark());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all wait for the call lock
  if (GetParam() == "SIGTERM") {
    ASSERT_EQ(kill(static_cast<pid_t>(first_pid), SIGTERM), 0);
  } else {
    ASSERT_TRUE(request_daemon_shutdown(*first));
  }
  // More calls while the exit waits for the running one.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (int i = 0; i < kCalls; ++i) calls.push_back(mark());

  EXPECT_EQ(running.get().as_int(), first_pid);
  for (auto& call : calls) {
    try {
      EXPECT_NE(call.get().as_int(), first_pid);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a call failed: " << e.what();
    }
  }
  EXPECT_EQ(lines_in(marks), static_cast<size_t>(2 * kCalls + 1)) << "every call ran exactly once";
}

INSTANTIATE_TEST_SUITE_P(Ends, GracefulExitProcessTest, ::testing::Values("SIGTERM", "shutdown"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velk
