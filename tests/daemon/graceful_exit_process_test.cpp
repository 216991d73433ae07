// A daemon process that ends gracefully while calls queue behind a running
// one: the running call finishes, and every queued call is turned away in a
// way its proxy can tell from a lost reply, so that it runs exactly once on
// the next daemon instead of failing.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>

#include "daemon/daemon_spawn.h"
#include "daemon/daemon_test_support.h"
#include "daemon/db_proxy.h"
#include "daemon/rendezvous.h"

namespace velk {
namespace {

using namespace testing_support;

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(n));
}

size_t lines_in(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

class GracefulExitProcessTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    data_dir = dir / "data";
    set_daemon_executable(self_exe());  // this program acts the daemon (child_modes.cpp)
    setenv("VELK_TEST_CHILD", "fake-daemon", 1);
    setenv("VELK_DAEMON_IDLE_SEC", "60", 1);  // an orphaned daemon ends by itself
  }
  void TearDown() override {
    stop_leftover_daemon(data_dir);
    set_daemon_executable("");
    unsetenv("VELK_TEST_CHILD");
    unsetenv("VELK_DAEMON_IDLE_SEC");
  }

  TempDir dir;
  std::string data_dir;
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
