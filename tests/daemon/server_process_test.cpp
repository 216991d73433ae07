// The daemon as it really runs: velk-mcp-server --daemon over the real
// engine, started by the spawner, reached by proxies of several processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "daemon/daemon_entry.h"
#include "daemon/daemon_spawn.h"
#include "daemon/daemon_test_support.h"
#include "daemon/daemon_start_report.h"
#include "daemon/db_proxy.h"
#include "daemon/endpoint_file.h"
#include "daemon/rendezvous.h"
#include "daemon/rpc_errors.h"
#include "engine/ondrel_db.h"

// The test's own environment, copied and filtered into the server's environment in McpServer.
extern char** environ;

namespace velk {
namespace {

using namespace testing_support;

// The server path comes from a build definition; when it is empty or not executable, every fixture
// test is skipped.
const std::string kServer = VELK_SERVER_BINARY;

// Write arguments whose payload is JSON text with a "content" field. The idempotency key is null,
// so repeated writes of the same text are separate memories.
Object memory(const std::string& tenant, const std::string& text, List tags = {}) {
  return Object{{"tenant_id", tenant},     {"scope", "user"},
                {"mem_type", "long_term"}, {"payload", to_json(Value(Object{{"content", text}}))},
                {"tags", std::move(tags)}, {"caused_by", List{}},
                {"importance_hint", Value()}, {"actor", "test"},
                {"idempotency_key", Value()}};
}

// A set, so comparisons ignore the order in which a query returns rows.
std::set<std::string> ids_of(const Value& rows) {
  std::set<std::string> ids;
  for (const Value& r : rows.as_list()) ids.insert(r.get("event_id")->as_str());
  return ids;
}

// True only when the request fails before it is sent, that is, nothing accepts the connection. Any
// reply, even 403, or a failure after sending means something still listens.
bool port_refuses(const std::string& url) {
  try {
    http_request(url, "GET", "/health", {}, "", 1);
    return false;
  } catch (const HttpTransportError& e) {
    return !e.request_sent();
  }
}

class ServerProcessTest : public ::testing::Test {
 protected:
  // data_dir is set before anything can start a daemon, and the spawner is pointed at the real
  // binary instead of the default executable.
  void SetUp() override {
    if (kServer.empty() || access(kServer.c_str(), X_OK) != 0) GTEST_SKIP() << "no server binary";
    data_dir = dir / "data";
    set_daemon_executable(kServer);
    setenv("VELK_DAEMON_IDLE_SEC", "120", 1);  // an orphaned daemon ends by itself
  }
  // Stops any daemon still serving data_dir, and restores the spawner and environment so later
  // tests start clean.
  void TearDown() override {
    stop_leftover_daemon(data_dir);
    set_daemon_executable("");
    unsetenv("VELK_DAEMON_IDLE_SEC");
  }
  // Reads the pid from the endpoint file and dereferences the optional, so the file must exist
  // when this is called.
  long daemon_pid() { return read_endpoint(data_dir)->find("pid")->as_int(); }

  TempDir dir;
  std::string data_dir;
};

// Waits for a forked child, at most `limit`; kills it when it overruns.
int wait_child(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  // Polls with WNOHANG, so a hung child cannot stall the test. On timeout the child is killed and
  // reaped, which leaves no zombie behind.
  if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  // A signal death and a timeout both return -1, so an expectation of 0 fails for either, as well
  // as for a nonzero exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServerProcessTest, ThreeProcessesWritingAtOnceShareOneStore) {
  // Each child connects on its own, writes 15 memories, records the acknowledged ids, marks itself
  // done, waits for the others and then expects all 45 rows. Exit codes: 0 passes, 2 means a wrong
  // count or a timeout, 3 means an exception.
  constexpr int kProcesses = 3, kWrites = 15;
  std::string go = dir / "go";
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Child: no gtest here; the exit status is the verdict.
      int code = 0;
      try {
        while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // All children reach this point together after the "go" file appears, so their connections
        // race to start or find the single daemon.
        std::shared_ptr<StoreHandle> db = connect_daemon(data_dir);
        std::ofstream ids(dir / ("ids." + std::to_string(p)));
        for (int w = 0; w < kWrites; ++w) {
          ids << db->call("write", {}, memory("shared", "p" + std::to_string(p) + " w" + std::to_string(w))).as_str()
              << "\n";
        }
        ids.close();
        // The done marker is written only after this child's ids file is closed, and each child
        // queries only once all three markers exist.
        std::ofstream(dir / ("done." + std::to_string(p))) << "";
        bool all_done = eventually([&] {
          for (int q = 0; q < kProcesses; ++q) {
            if (!std::filesystem::exists(dir / ("done." + std::to_string(q)))) return false;
          }
          return true;
        }, std::chrono::seconds(60));
        Value rows = db->call("query", {}, Object{{"tenant_id", "shared"}, {"limit", 1000}});
        // The limit of 1000 is above the 45 expected rows, so the count is not clipped.
        code = all_done && rows.as_list().size() == kProcesses * kWrites ? 0 : 2;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", p, e.what());
        code = 3;
      }
      // _exit skips static destructors and gtest's exit handling in the forked copy of the test
      // process.
      _exit(code);
    }
    children.push_back(pid);
  }
  // Creating the file releases all waiting children at once.
  std::ofstream(go) << "";
  for (pid_t pid : children) EXPECT_EQ(wait_child(pid, std::chrono::seconds(90)), 0);

  std::set<std::string> acknowledged;
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream lines(slurp(dir / ("ids." + std::to_string(p))));
    for (std::string id; std::getline(lines, id);) acknowledged.insert(id);
  }
  // 45 distinct ids means no write was acknowledged twice under the same id.
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kProcesses * kWrites));
  // A fresh connection must see exactly the acknowledged ids, no more and no fewer.
  std::shared_ptr<StoreHandle> db = connect_daemon(data_dir);
  EXPECT_EQ(ids_of(db->call("query", {}, Object{{"tenant_id", "shared"}, {"limit", 1000}})), acknowledged);
}

TEST_F(ServerProcessTest, AKilledDaemonIsReplacedAndTheNextWriteHappensOnce) {
  std::shared_ptr<StoreHandle> db = connect_daemon(data_dir);
  db->call("write", {}, memory("t", "before the kill"));
  long first = daemon_pid();
  std::string first_url = read_endpoint(data_dir)->find("url")->as_str();
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  // Waiting until the old port refuses makes sure the next write cannot reach the killed process.
  ASSERT_TRUE(eventually([&] { return port_refuses(first_url); }));

  // The same handle must start or find a new daemon. The count of 2 below shows the write after
  // the kill was neither lost nor applied twice.
  db->call("write", {}, memory("t", "after the kill"));
  EXPECT_NE(daemon_pid(), first);
  Value rows = db->call("query", {}, Object{{"tenant_id", "t"}, {"limit", 100}});
  ASSERT_EQ(rows.as_list().size(), 2u);
}

TEST_F(ServerProcessTest, AnswersHealthAndRefusesBadTokensPathsAndMethods) {
  auto [url, token] = ensure_daemon(data_dir);
  HttpReply health = http_request(url, "GET", "/health", {{"X-Daemon-Token", token}}, "", 5);
  EXPECT_EQ(health.status, 200);
  Value h = parse_json(health.body);
  EXPECT_EQ(h.get("version")->as_str(), pkg_version());
  EXPECT_EQ(h.get("data_dir")->as_str(), data_dir);
  // A wrong token gives 403 and an unknown path gives 404. An unknown method passes the token
  // check and gets 400, with a JSON error body.
  EXPECT_EQ(http_request(url, "GET", "/health", {{"X-Daemon-Token", "x"}}, "", 5).status, 403);
  EXPECT_EQ(http_request(url, "GET", "/elsewhere", {{"X-Daemon-Token", token}}, "", 5).status, 404);
  DbProxy proxy(url, token);
  try {
    proxy.call("no_such_operation");
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.body(), R"({"ok": false, "error": "no such method: no_such_operation"})");
  }
  // What would end the store under every client is refused, as is anything private.
  for (const char* op : {"drain", "close", "_store"}) {
    SCOPED_TRACE(op);
    EXPECT_THROW(proxy.call(op), Error);
  }
  // The refusals above leave the proxy usable for an ordinary call.
  EXPECT_TRUE(proxy.call("stats").is_object());
  // The token is never written to the log.
  EXPECT_EQ(slurp(daemon_log_path(data_dir)).find(token), std::string::npos);
}

TEST_F(ServerProcessTest, ServesResumeToAnOutsideClient) {
  std::shared_ptr<StoreHandle> db = connect_daemon(data_dir);
  db->call("write", {}, memory("acme", "Refactor the parser. NEXT: ship the fix", List{"read-first"}));
  // What a session-start hook does: read the endpoint file, post JSON.
  std::optional<Object> info = read_endpoint(data_dir);
  ASSERT_TRUE(info.has_value());
  // The token travels in the X-Daemon-Token header, and the brief is the string "result" of an ok
  // reply.
  HttpReply reply = http_request(info->find("url")->as_str(), "POST", "/rpc",
                                 {{"X-Daemon-Token", info->find("token")->as_str()}},
                                 R"({"method": "resume", "kwargs": {"tenant_id": "acme"}})", 10);
  ASSERT_EQ(reply.status, 200);
  Value out = parse_json(reply.body);
  ASSERT_TRUE(out.get("ok")->as_bool()) << reply.body;
  std::string brief = out.get("result")->as_str();
  EXPECT_EQ(brief.rfind("\xF0\x9F\xA7\xA0 VELK resume brief (tenant: acme, 1 thread(s))\n", 0), 0u) << brief;
  EXPECT_NE(brief.find("- (thread 1) NEXT: ship the fix\xE2\x80\xA6"), std::string::npos) << brief;
}

TEST_F(ServerProcessTest, AnIdleDaemonExitsAtAWatchdogPoll) {
  // Overrides the fixture's 120 s, so the daemon is idle almost at once; a new daemon is started
  // with this setting.
  setenv("VELK_DAEMON_IDLE_SEC", "0.5", 1);
  auto [url, token] = ensure_daemon(data_dir);
  auto start = std::chrono::steady_clock::now();
  // The watchdog looks every 30 s, so the exit comes at the first look.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(endpoint_file_path(data_dir)); },
                         std::chrono::seconds(40)));
  // At least 25 s must pass, so the exit waits for a watchdog look rather than coming at once. The
  // 40 s limit allows for one 30 s interval.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_TRUE(eventually([&] { return port_refuses(url); }));
  EXPECT_NE(slurp(daemon_log_path(data_dir)).find("[velk-daemon] idle 0s \xE2\x80\x94 shutting down\n"),
            std::string::npos);
}

// A process that has ended, or a zombie, has no command line left.
bool process_ended(long pid) { return slurp("/proc/" + std::to_string(pid) + "/cmdline").empty(); }

// The data directory removed under a running daemon, as a user cleaning up
// does: no write is acknowledged into the removed files, the daemon exits,
// and every write acknowledged afterwards is in the new store, also after a
// restart.
TEST_F(ServerProcessTest, ARemovedDataDirectoryTakesNoWritesAndItsDaemonExits) {
  // The "before the removal" write goes into files that are then deleted, so it is not expected
  // after the restart.
  std::shared_ptr<StoreHandle> db = connect_daemon(data_dir);
  db->call("write", {}, memory("t", "before the removal"));
  long first = daemon_pid();
  std::filesystem::remove_all(data_dir);
  std::set<std::string> acknowledged;
  // Each write is either acknowledged or refused with StoreGoneError. An acknowledged id must then
  // be in the new store.
  for (int i = 0; i < 20; ++i) {
    try {
      acknowledged.insert(db->call("write", {}, memory("t", "after " + std::to_string(i))).as_str());
    } catch (const Error& e) {
      EXPECT_EQ(e.name(), "StoreGoneError") << e.what();
    }
  }
  // The daemon of the removed directory must exit on its own and log why.
  EXPECT_TRUE(eventually([&] { return process_ended(first); }));
  EXPECT_NE(slurp(daemon_log_path(data_dir)).find(" was removed or replaced"), std::string::npos);
  // Clears whatever daemon the resends started, so the next connection starts the store afresh and
  // shows what persisted.
  stop_leftover_daemon(data_dir);
  std::shared_ptr<StoreHandle> restarted = connect_daemon(data_dir);
  EXPECT_EQ(ids_of(restarted->call("query", {}, Object{{"tenant_id", "t"}, {"limit", 100}})), acknowledged);
  // The proxy's resend reaches the next daemon: nothing is lost.
  EXPECT_EQ(acknowledged.size(), 20u);
}

// A request id names one call: a resend of that call gets its kept reply,
// another tool or other arguments under the same id are refused.
TEST_F(ServerProcessTest, AKeptReplyAnswersOnlyTheCallItWasKeptFor) {
  // Every post below carries the same request id, "one-call", so they all share one kept reply.
  Object info = ensure_daemon_record(data_dir);
  // Refusals also arrive as HTTP 200; the outcome is in the JSON "ok" field.
  auto post = [&](const std::string& method, const Object& kwargs) {
    std::string body = to_json(Value(Object{{"method", method}, {"args", List{}}, {"kwargs", kwargs}}));
    HttpReply reply = http_request(info.find("url")->as_str(), "POST", "/rpc",
                                   {{"X-Daemon-Token", info.find("token")->as_str()},
                                    {kRequestIdHeader, "one-call"}},
                                   body, 10);
    EXPECT_EQ(reply.status, 200);
    return parse_json(reply.body);
  };
  Value first = post("write", memory("t", "kept once"));
  ASSERT_TRUE(first.get("ok")->as_bool()) << to_json(first);
  // A resend with the same method and arguments returns the identical reply, including the same
  // event id.
  EXPECT_EQ(to_json(post("write", memory("t", "kept once"))), to_json(first));
  struct Case {
    const char* name;
    std::string method;
    Object kwargs;
  };
  // The written id makes the soft_delete case a plausible call that differs only in its tool.
  const std::string id = first.get("result")->as_str();
  const Case cases[] = {{"another tool", "soft_delete", Object{{"event_id", id}}},
                        {"other arguments", "write", memory("t", "something else")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value refused = post(c.method, c.kwargs);
    EXPECT_FALSE(refused.get("ok")->as_bool());
    EXPECT_EQ(refused.get("error_type")->as_str(), "IdempotencyConflictError");
    EXPECT_NE(refused.get("error")->as_str().find("request id 'one-call' was used for a call of 'write'"),
              std::string::npos)
        << to_json(refused);
  }
  // A read keeps nothing, so it answers whatever id it comes with.
  Value read = post("query", Object{{"tenant_id", "t"}, {"limit", 10}});
  ASSERT_TRUE(read.get("ok")->as_bool()) << to_json(read);
  // One row shows that the resend did not write again and that the refused soft_delete deleted
  // nothing.
  EXPECT_EQ(read.get("result")->as_list().size(), 1u) << "the memory was written once and never deleted";
}

TEST_F(ServerProcessTest, AnOlderDaemonHandsOverToThisVersion) {
  DaemonOptions options;
  options.version = "0.0.1";
  // An in-process daemon reporting version 0.0.1, over a fake engine, holds data_dir before the
  // real binary is asked for.
  InProcessDaemon old(data_dir, std::make_shared<FakeEngine>(), options);
  // Finding an older version, ensure_daemon must make it exit and start the current binary in its
  // place.
  auto [url, token] = ensure_daemon(data_dir);
  EXPECT_TRUE(old.exited());
  HttpReply health = http_request(url, "GET", "/health", {{"X-Daemon-Token", token}}, "", 5);
  EXPECT_EQ(parse_json(health.body).get("version")->as_str(), pkg_version());
}

// A velk-mcp-server process spoken to over its stdio, as an MCP client does.
class McpServer {
 public:
  // Starts the server with pipes on stdin and stdout and stderr going to a file. Pipe creation
  // failure leaves the descriptors and pid at -1.
  McpServer(const std::string& home, const std::vector<std::string>& env_overrides,
            const std::string& stderr_path) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    // Drops every VELK_ variable and HOME inherited from the test, then sets HOME, turns telemetry
    // off and appends the overrides last.
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "VELK_", 5) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("HOME=" + home);
    env.push_back("VELK_TELEMETRY=off");
    for (const auto& o : env_overrides) env.push_back(o);
    std::vector<char*> envp;
    // envp points into the strings of env, which stay alive until execve has copied them.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = kServer;
    char* argv[] = {exe.data(), nullptr};
    // Opened close-on-exec like the pipes. dup2 clears that flag on the copies at 0, 1 and 2, so
    // only those survive the exec.
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err, 2);
      execve(exe.c_str(), argv, envp.data());
      // Reached only when execve fails; exit code 127.
      _exit(127);
    }
    // The parent closes the child's ends, so a read sees end of file once the server exits.
    close(in[0]);
    close(out[1]);
    close(err);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing stdin first, then SIGKILL and waitpid, so no zombie is left.
  ~McpServer() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // One JSON message per line. The write result is ignored.
  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(to_, l.data(), l.size());
  }
  // The reply with this id, waiting at most `limit`.
  std::optional<Value> reply(int id, std::chrono::seconds limit) {
    // Lines already buffered are parsed first, so messages read during an earlier wait are not
    // lost. Messages with other ids, such as notifications, are discarded. poll waits in 100 ms
    // steps, so the deadline is rechecked. End of file or a read error gives nullopt.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        Value msg = parse_json(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        const Value* got = msg.get("id");
        if (got && got->is_small_int() && got->as_int() == id) return msg;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
  }
  // Initializes the session, then calls one tool.
  std::optional<Value> call_tool(const std::string& name, const Object& arguments,
                                 std::chrono::seconds limit) {
    // The handshake must finish before tools/call: an initialize request with id 1, waited for up
    // to 10 s, then the initialized notification.
    send(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})");
    if (!reply(1, std::chrono::seconds(10))) return std::nullopt;
    send(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
    send(to_json(Value(Object{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                              {"params", Object{{"name", name}, {"arguments", arguments}}}})));
    std::optional<Value> r = reply(2, limit);
    if (!r) return r;
    const Value* result = r->get("result");
    // Returns the "result" when there is one. Otherwise it returns the whole message, so a
    // JSON-RPC error is not lost.
    return result ? *result : *r;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// Text of the first content item. The result must carry "content", or the dereference fails.
std::string text_of(const Value& result) {
  return result.get("content")->as_list()[0].get("text")->as_str();
}

// With the spawn lock's path taken by a directory, no daemon can be started:
// the daemon mode fails the tool call, the auto mode opens the store itself
// and says so once.
TEST_F(ServerProcessTest, WithoutADaemonDaemonModeFailsAndAutoFallsBackOnce) {
  struct Mode {
    std::string mode, dir;
  };
  // Each mode gets its own data directory, and a directory at the spawn lock's path blocks every
  // daemon start there.
  std::vector<Mode> modes = {{"daemon", dir / "d1/data"}, {"auto", dir / "d2/data"}};
  std::vector<std::unique_ptr<McpServer>> servers;
  for (const Mode& m : modes) {
    std::filesystem::create_directories(m.dir);
    std::filesystem::create_directories(spawn_lock_path(m.dir));
    servers.push_back(std::make_unique<McpServer>(
        dir.path(), std::vector<std::string>{"VELK_MODE=" + m.mode, "VELK_DATA_DIR=" + m.dir},
        m.dir + ".stderr"));
  }
  // Both calls run at once, so their waits for a daemon overlap instead of adding up.
  std::vector<std::future<std::optional<Value>>> calls;
  for (auto& server : servers) {
    calls.push_back(std::async(std::launch::async, [&server] {
      return server->call_tool("remember", Object{{"content", "kept"}}, std::chrono::seconds(40));
    }));
  }
  std::optional<Value> failed = calls[0].get();
  std::optional<Value> fell_back = calls[1].get();
  ASSERT_TRUE(failed && fell_back);
  EXPECT_TRUE(failed->get("isError")->as_bool());
  EXPECT_NE(text_of(*failed).find("velk daemon did not become healthy in time"), std::string::npos)
      << text_of(*failed);
  EXPECT_FALSE(fell_back->get("isError")->as_bool()) << text_of(*fell_back);

  std::string notice =
      "[velk-mcp-server] daemon unavailable (velk daemon did not become healthy in time); "
      "falling back to embedded single-session mode\n";
  std::string auto_stderr = slurp(modes[1].dir + ".stderr");
  size_t at = auto_stderr.find(notice);
  EXPECT_NE(at, std::string::npos) << auto_stderr;
  // A search from just past the first notice finds no second one.
  EXPECT_EQ(auto_stderr.find(notice, at + 1), std::string::npos);
  EXPECT_EQ(slurp(modes[0].dir + ".stderr").find("falling back"), std::string::npos);
}

// The store's lock, not the endpoint file, says who owns the store. A
// daemon that owns it is waited for and never replaced, whatever happens to
// its file; a store that another process holds fails a session at once,
// naming the holder; and a spawned daemon says at once why it cannot start.

double seconds_since(std::chrono::steady_clock::time_point t) {
  // Elapsed seconds as a fraction, for sub-second limits such as 2.0.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Steps one character past each match, so overlapping occurrences are also counted.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Exactly one daemon ever started serving, and none failed to start.
void expect_one_daemon_ever(const std::string& data_dir) {
  // The log must show one " serving " line and no start-up failure.
  std::string log = slurp(daemon_log_path(data_dir));
  EXPECT_EQ(count_of(log, " serving "), 1u) << log;
  EXPECT_EQ(count_of(log, "start-up failed"), 0u) << log;
}

TEST_F(ServerProcessTest, AStalledDaemonIsWaitedForAndNeverReplaced) {
  long pid = ensure_daemon_record(data_dir).find("pid")->as_int();
  // SIGSTOP freezes the daemon while it keeps its store lock and its port.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  // A new session starts while the daemon answers nothing.
  auto session = std::async(std::launch::async, [&] { return ensure_daemon_record(data_dir); });
  // A session that returns within 4 s has given up on the frozen daemon or replaced it.
  bool early = session.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
  auto resumed = std::chrono::steady_clock::now();
  // Sent whatever the wait showed, so the daemon serves the remaining checks and teardown.
  kill(static_cast<pid_t>(pid), SIGCONT);
  EXPECT_FALSE(early) << "the session gave up on a daemon that owns the store";
  Object found = session.get();
  // Once the daemon resumes, the waiting session must find it within 2 s.
  EXPECT_LT(seconds_since(resumed), 2.0);
  EXPECT_EQ(found.find("pid")->as_int(), pid);
  EXPECT_EQ(daemon_pid(), pid);
  expect_one_daemon_ever(data_dir);
}

TEST_F(ServerProcessTest, AnEndpointFileGoneOrRejectedIsRestoredByItsDaemon) {
  long pid = ensure_daemon_record(data_dir).find("pid")->as_int();
  const std::string path = endpoint_file_path(data_dir);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // The four spoils run in order against one daemon; each one follows the previous repair.
  const Case cases[] = {
      {"removed", [&] { std::filesystem::remove(path); }},
      {"writable by others", [&] { chmod(path.c_str(), 0666); }},
      {"not JSON", [&] { std::ofstream(path, std::ios::trunc) << "{\"url\": "; }},
      {"another daemon's record",
       [&] { write_endpoint_file(path, endpoint_text("http://127.0.0.1:1", "other", 1, pkg_version())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto start = std::chrono::steady_clock::now();
    // Each time the same daemon is found within 2 s, and its file is back with mode 0600.
    EXPECT_EQ(ensure_daemon_record(data_dir).find("pid")->as_int(), pid);
    EXPECT_LT(seconds_since(start), 2.0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  expect_one_daemon_ever(data_dir);
}

TEST_F(ServerProcessTest, AStoreHeldInEmbeddedModeFailsAutoAndDaemonModeAtOnceNamingItsHolder) {
  // An embedded session holds the store lock for as long as this object lives.
  McpServer embedded(dir.path(), {"VELK_MODE=embedded", "VELK_DATA_DIR=" + data_dir}, dir / "embedded.stderr");
  std::optional<Value> kept = embedded.call_tool("remember", Object{{"content", "kept"}}, std::chrono::seconds(20));
  ASSERT_TRUE(kept && !kept->get("isError")->as_bool());
  // The refusal must name the store and the embedded server's pid.
  std::string held = "the store " + data_dir + " is held by process " + std::to_string(embedded.pid());
  for (const char* mode : {"auto", "daemon"}) {
    SCOPED_TRACE(mode);
    std::string err = dir / (std::string(mode) + ".stderr");
    McpServer session(dir.path(), {std::string("VELK_MODE=") + mode, "VELK_DATA_DIR=" + data_dir}, err);
    auto start = std::chrono::steady_clock::now();
    std::optional<Value> refused = session.call_tool("remember", Object{{"content", "x"}}, std::chrono::seconds(30));
    ASSERT_TRUE(refused);
    // Each refusal must come within 5 s, well before the 30 s call limit.
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_TRUE(refused->get("isError")->as_bool());
    EXPECT_NE(text_of(*refused).find(held), std::string::npos) << text_of(*refused);
    EXPECT_EQ(slurp(err).find("falling back"), std::string::npos);
  }
  // The daemon log stays empty, so neither mode spawned a daemon.
  EXPECT_EQ(slurp(daemon_log_path(data_dir)), "") << "no daemon was started";
}

TEST_F(ServerProcessTest, ASpawnedDaemonThatCannotTakeTheStoreSaysWhyAtOnce) {
  // The test process itself holds the store, so the lock names this test's pid.
  OndrelDB held(data_dir);
  auto start = std::chrono::steady_clock::now();
  Fd report = spawn_daemon_process(data_dir, daemon_log_path(data_dir));
  std::optional<Error> failure;
  // start_failure is polled on the report descriptor until it yields an error.
  ASSERT_TRUE(eventually([&] { return (failure = start_failure(report.get())).has_value(); },
                         std::chrono::seconds(8)));
  // The failure must come in under half of kSpawnWaitSec.
  EXPECT_LT(seconds_since(start), kSpawnWaitSec / 2);
  EXPECT_EQ(failure->name(), "StoreLockedError");
  EXPECT_NE(failure->message().find("(pid " + std::to_string(getpid()) + ")"), std::string::npos)
      << failure->message();
}

TEST_F(ServerProcessTest, AnotherStoresEndpointRecordIsNotFollowed) {
  const std::string other = dir / "other";
  // A second daemon, on a directory of its own, whose record is copied below.
  std::shared_ptr<StoreHandle> theirs = connect_daemon(other);
  // A same-owner 0600 copy of the other store's record, where ours belongs.
  write_endpoint_file(endpoint_file_path(data_dir), slurp(endpoint_file_path(other)));
  long their_pid = read_endpoint(other)->find("pid")->as_int();

  // The copied record names a daemon of another store, so a new daemon must be started for
  // data_dir.
  Object ours = ensure_daemon_record(data_dir);
  EXPECT_NE(ours.find("pid")->as_int(), their_pid);
  DbProxy proxy(ours.find("url")->as_str(), ours.find("token")->as_str(), data_dir);
  proxy.call("write", {}, memory("t", "ours alone"));
  EXPECT_EQ(proxy.call("query", {}, Object{{"tenant_id", "t"}, {"limit", 10}}).as_list().size(), 1u);
  // The write went to our store only; the other store has no rows for tenant "t".
  EXPECT_TRUE(theirs->call("query", {}, Object{{"tenant_id", "t"}, {"limit", 10}}).as_list().empty());
  // TearDown stops only data_dir's daemon, so the other one is stopped here.
  stop_leftover_daemon(other);
}

// A directory a user put where the endpoint file belongs is never removed:
// the daemon says once that it cannot restore the file, and restores it as
// soon as the path is free.
TEST_F(ServerProcessTest, AnEndpointPathTakenByADirectoryIsLeftAloneAndRestoredOnceFree) {
  long pid = ensure_daemon_record(data_dir).find("pid")->as_int();
  const std::string path = endpoint_file_path(data_dir);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  std::ofstream(path + "/notes.txt") << "mine";
  // The daemon looks for its file several times in these 2 s, yet must log the problem only once
  // and leave the user's directory untouched.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // several looks
  EXPECT_EQ(slurp(path + "/notes.txt"), "mine");
  std::string log = slurp(daemon_log_path(data_dir));
  EXPECT_EQ(count_of(log, "cannot restore the endpoint file"), 1u) << log;
  std::filesystem::remove_all(path);
  // Once the path is free, the same daemon rewrites its file within 3 s.
  EXPECT_TRUE(eventually([&] { return read_endpoint_file(path).has_value(); }, std::chrono::seconds(3)));
  EXPECT_EQ(read_endpoint(data_dir)->find("pid")->as_int(), pid);
  expect_one_daemon_ever(data_dir);
}

}  // namespace
}  // namespace velk
