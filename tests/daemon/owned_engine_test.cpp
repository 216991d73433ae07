// A starting daemon meets a store that its killed or draining predecessor
// still holds: it waits for the store, within a bound, instead of failing
// and leaving every client without a daemon until the spawn wait runs out.
// A store that a live process other than a daemon holds it gives up on
// after a short grace.
#include "daemon/owned_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "daemon/daemon_test_support.h"
#include "engine/ondrel_db.h"

namespace velk {
namespace {

using namespace testing_support;

// The error class an open throws, or "none".
std::string open_error(const std::string& path, const Object& settings, double wait_sec) {
  try {
    open_owned_engine(path, settings, wait_sec);
    return "none";
  } catch (const Error& e) {
    return e.name();
  }
}

// A child process that opens the store, says so on a pipe and then sits
// until it is killed, as a daemon does.
pid_t hold_store_in_child(const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    OndrelDB db(path);
    (void)!write(ready[1], "x", 1);
    while (true) pause();
  }
  close(ready[1]);
  char c;
  bool opened = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return opened ? pid : -1;
}

TEST(OwnedEngineTest, WaitsForAStoreWhoseHolderIsKilled) {
  TempDir dir;
  pid_t holder = hold_store_in_child(dir.path());
  ASSERT_GT(holder, 0);
  auto killer = std::async(std::launch::async, [holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  });
  std::shared_ptr<DaemonEngine> engine = open_owned_engine(dir.path(), {}, 8.0);
  killer.get();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->call("stats", {}, {}).is_object());
}

TEST(OwnedEngineTest, WaitsForAStoreThatIsClosedMeanwhile) {
  TempDir dir;
  auto first = std::make_shared<OndrelDB>(dir.path());
  auto closer = std::async(std::launch::async, [first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first->drain();
  });
  std::shared_ptr<DaemonEngine> engine = open_owned_engine(dir.path(), {}, 8.0);
  closer.get();
  EXPECT_TRUE(engine->call("stats", {}, {}).is_object());
}

TEST(OwnedEngineTest, GivesUpOnAHeldStoreAndPassesOtherErrorsAtOnce) {
  TempDir dir;
  {
    OndrelDB held(dir.path());
    EXPECT_EQ(open_error(dir.path(), {}, 0.3), "StoreLockedError");
    // Held by a live process that is no daemon (this one): after a short
    // grace, not the whole wait, so the spawner hears why in good time.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(open_error(dir.path(), {}, 30.0), "StoreLockedError");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // A bad setting is no reason to wait: a long wait would overrun the bound.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_error(dir.path(), Object{{"embedding", "no-such-embedder"}}, 30.0), "ValueError");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velk
