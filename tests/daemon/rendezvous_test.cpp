#include "daemon/rendezvous.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "daemon/daemon_spawn.h"
#include "daemon/daemon_test_support.h"
#include "daemon/db_proxy.h"
#include "daemon/endpoint_file.h"
#include "daemon/rpc_errors.h"
#include "daemon/store_owner.h"

namespace velk {
namespace {

using namespace testing_support;

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(n));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void age_file(const std::string& path, double seconds) {
  double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - seconds;
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Alive and not a zombie: a daemon is nobody's child here, and whoever
// adopted it may be slow to reap it.
bool process_alive(long pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class RendezvousTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir = dir / "data";
    set_daemon_executable(dir / "no-such-program");  // no spawn unless a test asks
    setenv("VELK_DAEMON_IDLE_SEC", "60", 1);          // an orphaned daemon ends by itself
  }
  void TearDown() override {
    stop_leftover_daemon(data_dir);
    set_daemon_executable("");
    unsetenv("VELK_TEST_CHILD");
    unsetenv("VELK_DAEMON_IDLE_SEC");
  }
  // Makes this test program the spawned daemon, acting out `mode`.
  void spawn_as(const char* mode) {
    set_daemon_executable(self_exe());
    setenv("VELK_TEST_CHILD", mode, 1);
  }
  // A health reply that names this test's store.
  std::string health_body() {
    return to_json(Value(Object{{"ok", true}, {"data_dir", resolve_data_dir(data_dir)}}));
  }
  Value health_of(const std::pair<std::string, std::string>& found) {
    HttpReply r = http_request(found.first, "GET", "/health", {{"X-Daemon-Token", found.second}}, "", 5);
    return parse_json(r.body);
  }

  TempDir dir;
  std::string data_dir;
};

TEST_F(RendezvousTest, SpawnedDaemonGetsOnlyItsStreamsANewSessionAndTheDataDirAsGiven) {
  std::string old_home = std::getenv("HOME");
  setenv("HOME", dir.path().c_str(), 1);
  spawn_as("probe");
  std::string report = dir / "report";
  setenv("VELK_TEST_REPORT", report.c_str(), 1);
  spawn_daemon_process("~/store", daemon_log_path("~/store"));
  setenv("HOME", old_home.c_str(), 1);
  unsetenv("VELK_TEST_REPORT");

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }));
  std::string text = slurp(report);
  std::string log = dir / "daemon.log";
  EXPECT_NE(text.find("args=--daemon \n"), std::string::npos) << text;
  EXPECT_NE(text.find("data_dir=~/store\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stdin=/dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stdout=" + log + "\nstderr=" + log + "\n"), std::string::npos) << text;
  // Only the standard streams and the start report (see daemon_start_report.h).
  EXPECT_NE(text.find("fds=0 1 2 3 \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("sid=" + std::to_string(getsid(0)) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ppid=" + std::to_string(getpid()) + "\n"), std::string::npos) << text;
  ASSERT_TRUE(eventually([&] { return slurp(log).find("probe ran") != std::string::npos; }));
  struct stat st{};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RendezvousTest, SpawnRefusesALogThatIsASymlink) {
  std::string victim = dir / "victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), (dir / "daemon.log").c_str()), 0);
  spawn_as("probe");
  EXPECT_THROW(spawn_daemon_process(data_dir, daemon_log_path(data_dir)), Error);
  EXPECT_EQ(slurp(victim), "keep");
}

TEST_F(RendezvousTest, AProgramThatCannotRunFailsTheCallAndLeavesNoLock) {
  // A leftover file of a dead daemon is removed before the spawn.
  write_endpoint_file(endpoint_file_path(data_dir), endpoint_text("http://127.0.0.1:1", "", 1, "0.1.0"));
  try {
    ensure_daemon(data_dir);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "OSError");
  }
  EXPECT_FALSE(std::filesystem::exists(spawn_lock_path(data_dir)));
  EXPECT_FALSE(std::filesystem::exists(endpoint_file_path(data_dir)));
}

TEST_F(RendezvousTest, SpawnsADaemonAndReturnsItOnceHealthy) {
  spawn_as("fake-daemon");
  auto found = ensure_daemon(data_dir);
  EXPECT_TRUE(daemon_healthy(*read_endpoint(data_dir)));
  EXPECT_EQ(read_endpoint(data_dir)->find("token")->as_str(), found.second);
  EXPECT_EQ(health_of(found).get("data_dir")->as_str(), resolve_data_dir(data_dir));
  EXPECT_FALSE(std::filesystem::exists(spawn_lock_path(data_dir)));
  // A second caller reuses it.
  EXPECT_EQ(ensure_daemon(data_dir), found);
}

TEST_F(RendezvousTest, ReusesAHealthyDaemonOfTheSameOrANewerVersion) {
  for (const char* version : {VELK_VERSION, "9.0"}) {
    SCOPED_TRACE(version);
    DaemonOptions options;
    options.version = version;
    InProcessDaemon daemon(data_dir, std::make_shared<FakeEngine>(), options);
    auto found = ensure_daemon(data_dir);
    EXPECT_EQ(found, std::make_pair(daemon.url(), daemon.token()));
    EXPECT_FALSE(daemon.exited());
  }
}

TEST_F(RendezvousTest, AnOlderDaemonHandsOverToANewSpawn) {
  DaemonOptions options;
  options.version = "0.0.1";
  InProcessDaemon old(data_dir, std::make_shared<FakeEngine>(), options);
  spawn_as("fake-daemon");
  auto found = ensure_daemon(data_dir);
  EXPECT_TRUE(old.exited());
  EXPECT_NE(found.first, old.url());
  EXPECT_EQ(health_of(found).get("version")->as_str(), pkg_version());
}

TEST_F(RendezvousTest, ADaemonThatWillNotGoIsUsedWithOneNotice) {
  struct Case {
    const char* record_version;  // null: the record has none
    long pid;
    std::string shown;
  };
  // Refusals are remembered for the life of the process: fresh pids each run.
  static long next_pid = 1000000;
  next_pid += 2;
  for (const Case& c : {Case{"0.0.1", next_pid, "0.0.1"}, Case{nullptr, next_pid + 1, "?"}}) {
    SCOPED_TRACE(c.shown);
    ScriptedServer stubborn([&](const HttpRequest& req, const std::string&) {
      if (req.target == "/shutdown") return ScriptedServer::Reply{404, R"({"ok": false})"};
      return ScriptedServer::Reply{200, health_body()};
    });
    Object record{{"url", stubborn.url()}, {"token", "t"}, {"pid", c.pid}};
    if (c.record_version) record.set("version", c.record_version);
    write_endpoint_file(endpoint_file_path(data_dir), to_json_indented(Value(record)));

    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ensure_daemon(data_dir), std::make_pair(stubborn.url(), std::string("t")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(ensure_daemon(data_dir), std::make_pair(stubborn.url(), std::string("t")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[velk] daemon v" + c.shown + " holding " + data_dir + " would not hand off to v" +
                  pkg_version() + "; using it anyway\n");
    EXPECT_EQ(stubborn.requests("/shutdown"), 1u);
  }
  std::filesystem::remove(endpoint_file_path(data_dir));
}

TEST_F(RendezvousTest, ALiveSpawnersLockMakesTheCallerWaitForItsDaemon) {
  std::string lock = spawn_lock_path(data_dir);
  std::ofstream(lock) << "1";
  std::unique_ptr<InProcessDaemon> daemon;
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    daemon = std::make_unique<InProcessDaemon>(data_dir, std::make_shared<FakeEngine>());
  });
  auto found = ensure_daemon(data_dir);  // a spawn attempt would throw
  later.get();
  EXPECT_EQ(found.second, daemon->token());
  EXPECT_TRUE(std::filesystem::exists(lock));
}

TEST_F(RendezvousTest, AStaleLockIsRemovedAndTakenInTheSameCall) {
  std::string lock = spawn_lock_path(data_dir);
  std::ofstream(lock) << "1";
  age_file(lock, 31);
  spawn_as("fake-daemon");
  auto found = ensure_daemon(data_dir);
  EXPECT_EQ(health_of(found).get("ok")->as_bool(), true);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(RendezvousTest, ALockYoungerThanThirtySecondsIsLeftAlone) {
  std::string lock = spawn_lock_path(data_dir);
  std::ofstream(lock) << "1";
  // Well inside the limit: the age is judged at the first look, and a loaded
  // machine can delay that look by a second or more.
  age_file(lock, 20);
  std::unique_ptr<InProcessDaemon> daemon;
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    daemon = std::make_unique<InProcessDaemon>(data_dir, std::make_shared<FakeEngine>());
  });
  auto found = ensure_daemon(data_dir);
  later.get();
  EXPECT_EQ(found.second, daemon->token());
  EXPECT_TRUE(std::filesystem::exists(lock));
}

TEST_F(RendezvousTest, ASpawnerKilledHoldingTheLockDoesNotHoldUpTheNextCaller) {
  // A session killed in the middle of its start: it holds the lock while it
  // waits for a daemon that never becomes healthy.
  std::string lock = spawn_lock_path(data_dir);
  pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    spawn_as("probe");
    setenv("VELK_TEST_REPORT", (dir / "report").c_str(), 1);
    try {
      ensure_daemon(data_dir);
    } catch (...) {
    }
    _exit(0);
  }
  ASSERT_TRUE(eventually([&] { return slurp(lock) == std::to_string(killed); }));
  // The next caller arrives while the lock is held, and keeps trying it.
  spawn_as("fake-daemon");
  auto next = std::async(std::launch::async, [&] { return ensure_daemon(data_dir); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  ASSERT_EQ(waitpid(killed, nullptr, 0), killed);

  auto found = next.get();
  EXPECT_EQ(health_of(found).get("ok")->as_bool(), true);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(RendezvousTest, ALockNamingADeadProcessIsTakenAtOnce) {
  // As a spawner that only created the file leaves it when it dies.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  std::string lock = spawn_lock_path(data_dir);
  std::ofstream(lock) << gone;
  spawn_as("fake-daemon");
  auto found = ensure_daemon(data_dir);
  EXPECT_EQ(health_of(found).get("ok")->as_bool(), true);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(RendezvousTest, ASymlinkToTheDataDirectoryFindsItsDaemon) {
  std::filesystem::create_directories(data_dir);
  std::string link = dir / "link";
  ASSERT_EQ(symlink(data_dir.c_str(), link.c_str()), 0);
  spawn_as("fake-daemon");
  auto found = ensure_daemon(data_dir);
  set_daemon_executable(dir / "no-such-program");  // a second daemon cannot start
  EXPECT_EQ(ensure_daemon(link), found);
  EXPECT_EQ(ensure_daemon(link + "/"), found);
}

TEST_F(RendezvousTest, TheHolderKeepsTheFileOfADaemonThatRecovered) {
  // Unhealthy at the first look, healthy when the holder looks again: its
  // file stays and no second daemon is started.
  std::atomic<int> looks{0};
  ScriptedServer slow_start([&](const HttpRequest&, const std::string&) {
    return ++looks == 1 ? ScriptedServer::Reply{503, "{}"}
                        : ScriptedServer::Reply{200, health_body()};
  });
  write_endpoint_file(endpoint_file_path(data_dir),
                      endpoint_text(slow_start.url(), "t", 99, pkg_version()));
  EXPECT_EQ(ensure_daemon(data_dir), std::make_pair(slow_start.url(), std::string("t")));
  EXPECT_TRUE(std::filesystem::exists(endpoint_file_path(data_dir)));
  EXPECT_FALSE(std::filesystem::exists(spawn_lock_path(data_dir)));
  std::filesystem::remove(endpoint_file_path(data_dir));
}

TEST_F(RendezvousTest, ADaemonThatNeverBecomesHealthyTimesOut) {
  spawn_as("probe");  // starts, and exits at once
  setenv("VELK_TEST_REPORT", (dir / "report").c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  try {
    ensure_daemon(data_dir);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "RuntimeError");
    EXPECT_EQ(e.message(), "velk daemon did not become healthy in time");
  }
  unsetenv("VELK_TEST_REPORT");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  EXPECT_FALSE(std::filesystem::exists(spawn_lock_path(data_dir)));
  // Started again each time it died, but not all through the wait.
  EXPECT_EQ(slurp(dir / "daemon.log"), "probe ran\nprobe ran\nprobe ran\n");
}

// A daemon that opens its store for longer than the spawn wait is waited
// for while it is alive and opening: by the caller that started it (its
// start report is still open), and by one that found it starting (it holds
// the store, and no endpoint file names it yet).
TEST_F(RendezvousTest, ADaemonStillOpeningItsStoreIsWaitedForPastTheSpawnWait) {
  spawn_as("slow-fake-daemon");
  const std::string latch = dir / "latch";
  setenv("VELK_TEST_LATCH", latch.c_str(), 1);
  auto spawner = std::async(std::launch::async, [&] { return ensure_daemon(data_dir); });
  EXPECT_TRUE(eventually([&] {
    std::optional<StoreOwner> owner = store_owner(data_dir);
    return owner && owner->kind == OwnerKind::kDaemon;
  }));
  auto joiner = std::async(std::launch::async, [&] { return ensure_daemon(data_dir); });
  std::this_thread::sleep_for(std::chrono::duration<double>(kSpawnWaitSec + 1));
  std::ofstream(latch) << "open\n";
  try {
    auto found = spawner.get();
    EXPECT_EQ(joiner.get(), found);
    EXPECT_TRUE(daemon_healthy(Object{{"url", found.first}, {"token", found.second}}));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  unsetenv("VELK_TEST_LATCH");
}

// The daemon may write its endpoint file while a caller's look at the
// leftover one is under way, after the spawn wait: the caller looks once
// more before it gives up on a daemon that it last saw opening.
TEST_F(RendezvousTest, ADaemonThatBeginsToServeDuringALookIsLookedAtAgain) {
  spawn_as("slow-fake-daemon");  // holds the store, opening, until killed
  setenv("VELK_TEST_LATCH", (dir / "latch").c_str(), 1);
  spawn_daemon_process(data_dir, daemon_log_path(data_dir));
  unsetenv("VELK_TEST_LATCH");
  std::optional<StoreOwner> owner;
  ASSERT_TRUE(eventually([&] {
    owner = store_owner(data_dir);
    return owner && owner->kind == OwnerKind::kDaemon;
  }));

  ScriptedServer serving([&](const HttpRequest&, const std::string&) {
    return ScriptedServer::Reply{200, health_body()};
  });
  const auto past_the_wait = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSpawnWaitSec + 1);
  std::atomic<bool> began{false};
  ScriptedServer leftover([&](const HttpRequest&, const std::string&) {
    if (std::chrono::steady_clock::now() >= past_the_wait && !began.exchange(true)) {
      write_endpoint_file(endpoint_file_path(data_dir),
                          endpoint_text(serving.url(), "t", owner->pid, pkg_version()));
    }
    return ScriptedServer::Reply{503, "{}"};
  });
  write_endpoint_file(endpoint_file_path(data_dir), endpoint_text(leftover.url(), "t", 99, pkg_version()));
  try {
    EXPECT_EQ(ensure_daemon(data_dir), std::make_pair(serving.url(), std::string("t")));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_TRUE(began);
  kill(static_cast<pid_t>(owner->pid), SIGKILL);
  std::filesystem::remove(endpoint_file_path(data_dir));
}

TEST_F(RendezvousTest, AKilledDaemonIsReplacedAndTheNextCallRunsOnce) {
  spawn_as("fake-daemon");
  auto [url, token] = ensure_daemon(data_dir);
  DbProxy proxy(url, token, data_dir);
  std::string marks = dir / "marks";
  long first = proxy.call("mark", {}, Object{{"file", marks}}).as_int();
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  // Dead means its port refuses connections: a dying process still holds it.
  ASSERT_TRUE(eventually([&] {
    try {
      http_request(url, "GET", "/health", {}, "", 1);
      return false;
    } catch (const HttpTransportError& e) {
      return !e.request_sent();
    }
  }));

  long second = proxy.call("mark", {}, Object{{"file", marks}}).as_int();
  EXPECT_NE(second, first);
  EXPECT_EQ(slurp(marks), "x\nx\n");
  EXPECT_NE(proxy.url(), url);
}

// Eight sessions lose their daemon, and the next `successors` daemons are
// killed too, each while it opens the store and before it serves: the one
// that starts them starts another at once, and lets another session start
// the next once it may start no more. No call waits out the spawn wait,
// fails, or runs twice.
void kill_daemons_under_eight_sessions(const std::string& dir, const std::string& data_dir, int successors) {
  const std::string latch = dir + "/latch";  // while it is missing, a daemon stays opening
  setenv("VELK_TEST_LATCH", latch.c_str(), 1);
  std::ofstream(latch) << "open\n";
  Object first = ensure_daemon_record(data_dir);
  std::set<long> killed{first.find("pid")->as_int()};
  std::vector<std::unique_ptr<DbProxy>> sessions;
  for (int i = 0; i < 8; ++i) {
    sessions.push_back(std::make_unique<DbProxy>(first.find("url")->as_str(), first.find("token")->as_str(),
                                                 data_dir, first.find("version")->as_str()));
  }
  std::filesystem::remove(latch);
  ASSERT_EQ(kill(static_cast<pid_t>(*killed.begin()), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !store_owner(data_dir).has_value(); }));

  const std::string marks = dir + "/marks";
  struct Outcome {
    long pid = 0;
    std::string error;
    double seconds = 0;
  };
  std::vector<std::future<Outcome>> calls;
  for (auto& session : sessions) {
    calls.push_back(std::async(std::launch::async, [&marks, proxy = session.get()] {
      Outcome out;
      auto start = std::chrono::steady_clock::now();
      try {
        out.pid = proxy->call("mark", {}, Object{{"file", marks}}).as_int();
      } catch (const std::exception& e) {
        out.error = e.what();
      }
      out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return out;
    }));
  }
  // Each successor holds the store and is opening it: killed before it serves.
  for (int i = 0; i < successors; ++i) {
    std::optional<StoreOwner> successor;
    ASSERT_TRUE(eventually([&] {
      successor = store_owner(data_dir);
      return successor && successor->kind == OwnerKind::kDaemon && !killed.count(successor->pid);
    }));
    ASSERT_EQ(kill(static_cast<pid_t>(successor->pid), SIGKILL), 0);
    killed.insert(successor->pid);
  }
  std::ofstream(latch) << "open\n";

  std::set<long> served_by;
  for (auto& call : calls) {
    Outcome out = call.get();
    EXPECT_EQ(out.error, "");
    // Waiting out the spawn wait is the fault; anything well short of it
    // is a prompt restart, however loaded the machine.
    EXPECT_LT(out.seconds, kSpawnWaitSec / 2);
    served_by.insert(out.pid);
  }
  unsetenv("VELK_TEST_LATCH");
  ASSERT_EQ(served_by.size(), 1u);
  EXPECT_EQ(*served_by.begin(), read_endpoint(data_dir)->find("pid")->as_int());
  EXPECT_EQ(lines_in(marks), 8u);
  EXPECT_FALSE(std::filesystem::exists(spawn_lock_path(data_dir)));
}

TEST_F(RendezvousTest, ADaemonKilledWhileItsSpawnerWaitsIsReplacedAtOnce) {
  spawn_as("slow-fake-daemon");
  kill_daemons_under_eight_sessions(dir.path(), data_dir, 1);
}

// Three successors die: as many as one spawner may start in a call.
TEST_F(RendezvousTest, ASpawnerThatMayStartNoMoreLetsAnotherStartTheNext) {
  spawn_as("slow-fake-daemon");
  kill_daemons_under_eight_sessions(dir.path(), data_dir, 3);
}

TEST_F(RendezvousTest, DaemonOpensTheExpandedStoreAndShowsTheDataDirAsGiven) {
  std::string old_home = std::getenv("HOME");
  setenv("HOME", dir.path().c_str(), 1);
  setenv("VELK_HNSW", "0", 1);
  setenv("VELK_EMBEDDING", "", 1);
  spawn_as("fake-daemon");
  auto found = ensure_daemon("~/data");
  setenv("HOME", old_home.c_str(), 1);
  unsetenv("VELK_HNSW");
  unsetenv("VELK_EMBEDDING");

  // The health reply names the store resolved, as every client resolves it.
  EXPECT_EQ(health_of(found).get("data_dir")->as_str(), resolve_data_dir(data_dir));
  Value opened = DbProxy(found.first, found.second).call("opened");
  EXPECT_EQ(to_json(opened), to_json(Value(Object{{"path", data_dir}, {"settings", Object{{"hnsw", true}}}})));
  std::string banner = "[velk-daemon] v" + pkg_version() + " serving ~/data at " + found.first + "\n";
  EXPECT_NE(slurp(dir / "daemon.log").find(banner), std::string::npos) << slurp(dir / "daemon.log");
}

TEST_F(RendezvousTest, ACallCaughtInAHandoffRunsOnceOnTheNextDaemon) {
  spawn_as("fake-daemon");
  auto [url, token] = ensure_daemon(data_dir);
  std::optional<Object> old = read_endpoint(data_dir);
  ASSERT_TRUE(old.has_value());
  DbProxy proxy(url, token, data_dir);
  std::string marks = dir / "marks";
  auto running = std::async(std::launch::async, [&] {
    return proxy.call("sleep_then_mark", {}, Object{{"file", marks}, {"ms", 1500}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(request_daemon_shutdown(*old));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(endpoint_file_path(data_dir)); }));

  // Turned away unrun by the exiting daemon, then run by its successor.
  long next = proxy.call("mark", {}, Object{{"file", marks}}).as_int();
  long first = running.get().as_int();
  EXPECT_EQ(first, old->find("pid")->as_int());
  EXPECT_NE(next, first);
  EXPECT_EQ(slurp(marks), "x\nx\n");
  EXPECT_NE(proxy.url(), url);
}

TEST_F(RendezvousTest, SigtermLetsTheRunningCallFinishThenEndsTheDaemon) {
  spawn_as("fake-daemon");
  auto [url, token] = ensure_daemon(data_dir);
  long pid = health_of({url, token}).get("pid")->as_int();
  std::string marks = dir / "marks";
  // "mark" after a pause: the engine call is running when the signal comes.
  DbProxy proxy(url, token);
  auto call = std::async(std::launch::async, [&] {
    return proxy.call("sleep_then_mark", {}, Object{{"file", marks}, {"ms", 500}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_EQ(call.get().as_int(), pid);
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  EXPECT_FALSE(std::filesystem::exists(endpoint_file_path(data_dir)));
  EXPECT_EQ(slurp(marks), "x\n");
}

}  // namespace
}  // namespace velk
