/*
 * Runs an InProcessDaemon on a FakeEngine and a temporary data directory, sends hand-built HTTP
 * requests over loopback, and checks status codes, exact JSON bodies and the engine calls
 * recorded. The cases cover tokens and routing, RPC dispatch and error mapping, request-id replay,
 * kept connections and spinning, and health answered while a call holds the lock. They also cover
 * graceful and store-gone exits, the idle watchdog and parsing of the idle limit. A gate promise
 * lets a test hold the slow operation on the call lock and release it at a chosen moment.
 */
#include "daemon/daemon_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <tuple>

#include "daemon/daemon_test_support.h"
#include "daemon/endpoint_file.h"
#include "daemon/run_daemon.h"

namespace velk {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class DaemonServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<FakeEngine>();
    data_dir = dir / "data";
  }
  void TearDown() override {
    // A test that failed half-way must not leave "slow" holding its thread.
    try {
      // set_value throws future_error if the test already opened the gate; that case is ignored.
      gate.set_value();
    } catch (const std::future_error&) {
    }
  }
  void start(DaemonOptions options = {}) {
    // Tests that leave the idle limit at its default get 0 in its place; only the watchdog test
    // sets a limit of its own.
    if (options.idle_sec == kIdleDefaultSec) options.idle_sec = 0;
    daemon = std::make_unique<InProcessDaemon>(data_dir, engine, std::move(options));
  }
  std::string send(const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers, const std::string& body = "") {
    // Each request carries a Host header, and the body is appended raw, so callers that send a
    // body pass their own Content-Length.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n" + body;
    return raw_exchange(port_of(daemon->url()), req);
  }
  std::string auth() { return "X-Daemon-Token: " + daemon->token(); }
  std::string post_rpc(const std::string& body) {
    return send("POST", "/rpc", {auth(), "Content-Length: " + std::to_string(body.size())}, body);
  }
  Value rpc(const std::string& body) {
    std::string raw = post_rpc(body);
    // Replies use HTTP/1.0 even for 1.1 requests; the status is checked before the body is parsed.
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.0 200") << raw;
    return parse_json(body_of(raw));
  }
  // "slow" holds the call lock until the gate opens.
  void add_slow_operation() {
    // The shared future is captured so the lambda stays copyable; slow_running tells the test that
    // the call now holds the lock.
    engine->set("slow", [this, open = gate.get_future().share()](const List&, const Object&) {
      slow_running = true;
      open.wait();
      return Value("done");
    });
  }

  TempDir dir;
  std::string data_dir;
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<InProcessDaemon> daemon;
  std::promise<void> gate;
  std::atomic<bool> slow_running{false};
};

TEST_F(DaemonServerTest, AnswersHealthWithItsStateAndWritesTheEndpointFile) {
  start();
  // The token is 32 lowercase hex characters.
  EXPECT_EQ(daemon->token().size(), 32u);
  EXPECT_EQ(daemon->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The header is sent in lower case, so its name must match without regard to case.
  std::string raw = send("GET", "/health", {"x-daemon-token: " + daemon->token()});
  // The body lists ok, pid, version and the resolved data directory in that order, so it is
  // compared as exact text, with Content-Length matching its byte size.
  std::string body = "{\"ok\": true, \"pid\": " + std::to_string(getpid()) + ", \"version\": \"" +
                     pkg_version() + "\", \"data_dir\": \"" + resolve_data_dir(data_dir) + "\"}";
  EXPECT_EQ(raw.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_NE(raw.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(body_of(raw), body);

  // The endpoint file sits beside the data directory as data.daemon.json and records this
  // process's pid, because the daemon runs in-process.
  std::optional<Object> record = read_endpoint_file(dir / "data.daemon.json");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->find("url")->as_str(), daemon->url());
  EXPECT_EQ(record->find("token")->as_str(), daemon->token());
  EXPECT_EQ(record->find("pid")->as_int(), getpid());
}

TEST_F(DaemonServerTest, RefusesOtherPathsAndBadTokensWithFixedReplies) {
  start();
  // Both refusals are 35 bytes long, so each case can check for Content-Length: 35 whichever reply
  // it gets.
  const std::string not_found = R"({"ok": false, "error": "not found"})";
  const std::string bad_token = R"({"ok": false, "error": "bad token"})";
  ASSERT_EQ(not_found.size(), 35u);
  ASSERT_EQ(bad_token.size(), 35u);
  std::string good = auth();
  struct Case {
    const char* what;
    std::string method, target;
    std::vector<std::string> headers;
    std::string status, body;
  };
  // Paths must match exactly, with no query, no trailing slash and no absolute form. An unknown
  // path gets 404 even without a token, while a known path without the right token gets 403. Only
  // the first X-Daemon-Token header counts.
  const Case cases[] = {
      {"query string", "GET", "/health?x=1", {good}, "404", not_found},
      {"trailing slash", "GET", "/health/", {good}, "404", not_found},
      {"absolute url", "GET", daemon->url() + "/health", {good}, "404", not_found},
      {"GET of /rpc", "GET", "/rpc", {good}, "404", not_found},
      {"POST elsewhere, no token", "POST", "/other", {}, "404", not_found},
      {"health without token", "GET", "/health", {}, "403", bad_token},
      {"health, wrong token", "GET", "/health", {"X-Daemon-Token: nope"}, "403", bad_token},
      {"first header counts", "GET", "/health", {"X-Daemon-Token: nope", good}, "403", bad_token},
      {"rpc, wrong token", "POST", "/rpc", {"X-Daemon-Token: " + daemon->token() + "x"}, "403", bad_token},
      {"shutdown, no token", "POST", "/shutdown", {}, "403", bad_token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw = send(c.method, c.target, c.headers);
    // In an HTTP/1.0 status line, characters 9 to 11 are the status code.
    EXPECT_EQ(raw.substr(9, 3), c.status) << raw;
    EXPECT_NE(raw.find("Content-Length: 35\r\n"), std::string::npos);
    EXPECT_EQ(body_of(raw), c.body);
  }
  // No refusal reaches the engine or stops the daemon.
  EXPECT_FALSE(daemon->exited());
  EXPECT_TRUE(engine->calls.empty());
}

TEST_F(DaemonServerTest, RunsOperationsAndReportsEngineErrorsByClassName) {
  start();
  EXPECT_EQ(to_json(rpc(R"({"method": "echo", "args": [1, "\u00e9"], "kwargs": {"k": [true]}})")),
            R"({"ok": true, "result": {"args": [1, "\u00e9"], "kwargs": {"k": [true]}}})");
  EXPECT_EQ(to_json(rpc(R"({"method": "echo"})")),
            R"({"ok": true, "result": {"args": [], "kwargs": {}}})");
  // An Error's class name comes back as error_type, and a plain std::exception is reported as
  // RuntimeError.
  EXPECT_EQ(to_json(rpc(R"({"method": "raise", "kwargs": {"type": "RateLimitedError", "message": "slow down"}})")),
            R"({"ok": false, "error": "slow down", "error_type": "RateLimitedError"})");
  engine->set("boom", [](const List&, const Object&) -> Value { throw std::logic_error("bad state"); });
  EXPECT_EQ(to_json(rpc(R"({"method": "boom"})")),
            R"({"ok": false, "error": "bad state", "error_type": "RuntimeError"})");
  // The lock is free again after an error.
  EXPECT_TRUE(rpc(R"({"method": "echo"})").get("ok")->as_bool());
}

TEST_F(DaemonServerTest, ACallWithARequestIdRunsOnceAndIsAnsweredAgainFromItsKeptReply) {
  start();
  int runs = 0;
  engine->set("count", [&](const List&, const Object&) { return Value(++runs); });
  std::string body = R"({"method": "count", "args": [], "kwargs": {}})";
  auto with_id = [&](const std::string& id) {
    return body_of(send("POST", "/rpc",
                        {auth(), "X-Request-Id: " + id, "Content-Length: " + std::to_string(body.size())},
                        body));
  };
  // The same id is answered from the kept reply without running count again, and a new id runs it.
  // With no id it runs every time, so runs ends at 3.
  EXPECT_EQ(with_id("abc-1"), R"({"ok": true, "result": 1})");
  EXPECT_EQ(with_id("abc-1"), R"({"ok": true, "result": 1})");
  EXPECT_EQ(with_id("abc-2"), R"({"ok": true, "result": 2})");
  EXPECT_EQ(to_json(rpc(body)), R"({"ok": true, "result": 3})");  // no id: runs every time
  EXPECT_EQ(runs, 3);
  // An id is refused if it is empty, holds a space or a semicolon, or exceeds 128 characters; a
  // refused id runs nothing.
  std::vector<std::string> bad_ids = {"", "has space", std::string(129, 'a'), "semi;colon"};
  for (const std::string& bad : bad_ids) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(with_id(bad), R"({"ok": false, "error": "invalid X-Request-Id", "error_type": "ValueError"})");
  }
  EXPECT_EQ(runs, 3);
}

TEST_F(DaemonServerTest, AReadKeepsNoReplyUnderItsRequestIdAndRunsEachTime) {
  start();
  int runs = 0;
  engine->set("recall", [&](const List&, const Object&) { return Value(++runs); });
  std::string body = R"({"method": "recall", "args": [], "kwargs": {}})";
  // recall is a read, so the same request id runs it again each time and no run id is recorded.
  for (int expected : {1, 2}) {
    EXPECT_EQ(body_of(send("POST", "/rpc",
                           {auth(), "X-Request-Id: read-1", "Content-Length: " + std::to_string(body.size())},
                           body)),
              R"({"ok": true, "result": )" + std::to_string(expected) + "}");
  }
  EXPECT_TRUE(engine->run_ids.empty());
}

// One reply read off fd, by its Content-Length; empty when the peer closed
// first (or nothing came within 10 s).
std::string one_reply(int fd) {
  std::string data;
  const double deadline = monotonic_seconds() + 10;
  char buf[4096];
  while (monotonic_seconds() < deadline) {
    size_t head = data.find("\r\n\r\n");
    size_t length = data.find("Content-Length: ");
    // The body length is read from the text after the first Content-Length header; stoul stops at
    // the CR. The reply is complete once the head and that many body bytes have arrived.
    if (head != std::string::npos && length != std::string::npos &&
        data.size() >= head + 4 + std::stoul(data.substr(length + 16))) {
      return data;
    }
    pollfd p{fd, POLLIN, 0};
    // Polling in 100 ms steps lets the 10 s deadline be checked; a recv of 0 or less means the
    // peer closed.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, static_cast<size_t>(n));
  }
  return "";
}

TEST_F(DaemonServerTest, AConnectionKeptAtTheClientsAskCarriesItsNextCallsButNotPastARefusal) {
  start();
  Fd conn = connect_loopback(port_of(daemon->url()));
  auto request = [&](const std::string& token) {
    std::string body = R"({"method": "echo", "args": [1]})";
    std::string req = "POST /rpc HTTP/1.1\r\nConnection: keep-alive\r\nX-Daemon-Token: " + token +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE.
    return ::send(conn.get(), req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  };
  ASSERT_TRUE(request(daemon->token()));
  std::string first = one_reply(conn.get());
  EXPECT_NE(first.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << first;
  EXPECT_EQ(body_of(first), R"({"ok": true, "result": {"args": [1], "kwargs": {}}})");
  ASSERT_TRUE(request(daemon->token()));  // at once: its handler still waits on it
  EXPECT_EQ(body_of(one_reply(conn.get())), body_of(first));
  // Past the handler's wait the connection waits in the accepting loop.
  std::this_thread::sleep_for(std::chrono::duration<double>(kHandlerLingerSec + 0.3));
  ASSERT_TRUE(request(daemon->token()));
  EXPECT_EQ(body_of(one_reply(conn.get())), body_of(first));
  ASSERT_TRUE(request("wrong"));
  std::string refused = one_reply(conn.get());
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.0 403") << refused;
  // The 403 reply drops keep-alive and the server closes the connection, so the next read is
  // empty. Echo ran only for the three accepted calls.
  EXPECT_EQ(refused.find("keep-alive"), std::string::npos);
  EXPECT_EQ(one_reply(conn.get()), "") << "closed after the refusal";
  EXPECT_EQ(engine->count("echo"), 3u);
}

// A kept connection's handler spins for the next request only while its
// client sends each call as soon as it has the reply before. A window far
// longer than the test makes every wait after the second call spin,
// whatever the load; a pause longer than the window makes none.
TEST_F(DaemonServerTest, OnlyAClientThatStreamsCallsMakesItsHandlerAndItsChannelSpin) {
  // Six calls on one kept connection, with a pause after each reply: the
  // first has no reply before it; with the long window the handler's waits
  // after the second to the sixth (the last one sees the client close)
  // spin, and so do the channel's waits for the second to sixth replies.
  const std::tuple<std::chrono::microseconds, std::chrono::milliseconds, uint64_t> cases[] = {
      {kSpinFor, 5ms, 0}, {kSpinFor, 30ms, 0}, {60s, 0ms, 5}};
  // Each case starts a new daemon, channel and engine, so the counts belong to that case alone.
  for (const auto& [window, pause, expected] : cases) {
    SCOPED_TRACE(pause.count());
    std::atomic<uint64_t> spins{0};
    DaemonOptions options;
    options.spin_for = window;
    options.spins = &spins;
    start(std::move(options));
    auto channel = std::make_unique<HttpChannel>(daemon->url(), window);
    for (int i = 0; i < 6; ++i, std::this_thread::sleep_for(pause)) {
      HttpReply reply = channel->request("POST", "/rpc", {{"X-Daemon-Token", daemon->token()}},
                                        R"({"method": "echo", "args": [1]})", 10);
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // The channel's count is read while it is open. The handler's count is compared only after the
    // daemon is reset, since its last wait ends when the client closes.
    EXPECT_EQ(channel->spins(), expected);
    channel.reset();  // closes the kept connection
    daemon.reset();   // its handler has ended
    EXPECT_EQ(spins, expected);
    EXPECT_EQ(engine->count("echo"), 6u);
    engine = std::make_shared<FakeEngine>();
  }
}

// A handler spinning on its connection (here for up to an hour) leaves other
// clients served, and a stop still ends it at once.
TEST_F(DaemonServerTest, AHandlerThatSpinsStillLetsOthersInAndEndsAtAStop) {
  std::atomic<uint64_t> spins{0};
  DaemonOptions options;
  options.spin_for = std::chrono::hours(1);
  options.spins = &spins;
  start(std::move(options));
  HttpChannel streaming(daemon->url(), std::chrono::hours(1));
  auto call = [&](HttpChannel& channel) {
    return channel.request("POST", "/rpc", {{"X-Daemon-Token", daemon->token()}}, R"({"method": "echo"})", 10)
        .status;
  };
  ASSERT_EQ(call(streaming), 200);
  ASSERT_EQ(call(streaming), 200);
  // A second client is served while the first connection's handler is spinning.
  HttpChannel other(daemon->url());
  EXPECT_EQ(call(other), 200);
  EXPECT_EQ(call(streaming), 200);
  daemon.reset();  // would wait the hour if the spin missed the stop
  EXPECT_GE(spins, 2u);
}

TEST_F(DaemonServerTest, RefusesMethodsThatMustNotCrossTheRpc) {
  // Names starting with an underscore, close and drain are refused even though the engine has some
  // of them; open_session gets its own NotImplementedError reply.
  engine->set("_secret", [](const List&, const Object&) { return Value(1); });
  engine->set("close", [](const List&, const Object&) { return Value(); });
  start();
  Value open = rpc(R"({"method": "open_session"})");
  EXPECT_EQ(open.get("error_type")->as_str(), "NotImplementedError");
  EXPECT_EQ(open.get("error")->as_str(),
            "open_session returns a live handle and cannot cross the daemon RPC boundary; use "
            "VELK_MODE=embedded for session handles");
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {R"({"method": "_secret"})", "no such method: _secret"},
      {R"({"method": "drain"})", "no such method: drain"},
      {R"({"method": "close"})", "no such method: close"},
      {R"({"method": "missing"})", "no such method: missing"},
      {R"({"args": []})", "no such method: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string raw = send("POST", "/rpc", {auth(), "Content-Length: " + std::to_string(c.body.size())}, c.body);
    // These refusals are 400 with ok false and no error_type, and the engine is neither called nor
    // drained.
    EXPECT_EQ(raw.substr(9, 3), "400");
    EXPECT_EQ(body_of(raw), to_json(Value(Object{{"ok", false}, {"error", c.error}})));
  }
  EXPECT_TRUE(engine->calls.empty());
  EXPECT_FALSE(engine->drained);
}

TEST_F(DaemonServerTest, MalformedRequestsGetErrorRepliesAndTheDaemonGoesOn) {
  start();
  struct Case {
    const char* what;
    std::string length, body;
  };
  // Each malformed request still gets 200 with ok false and an error_type. A bad, negative or
  // oversized Content-Length is answered the same way rather than ending the daemon.
  const Case cases[] = {
      {"empty body", "0", ""},
      {"array body", "2", "[]"},
      {"not JSON", "3", "{x}"},
      {"not UTF-8", "3", "\"\xff\""},
      {"method not text", "13", R"({"method": 5})"},
      {"null args", "32", R"({"method": "echo", "args": null})"},
      {"null kwargs", "34", R"({"method": "echo", "kwargs": null})"},
      {"length not a number", "ten", "{}"},
      {"negative length", "-1", "{}"},
      {"oversized length", "99999999999", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw = send("POST", "/rpc", {auth(), "Content-Length: " + c.length}, c.body);
    EXPECT_EQ(raw.substr(9, 3), "200") << raw;
    Value reply = parse_json(body_of(raw));
    EXPECT_FALSE(reply.get("ok")->as_bool());
    EXPECT_TRUE(reply.get("error_type")->is_str());
  }
  EXPECT_TRUE(engine->calls.empty());
  // The daemon goes on serving afterwards.
  EXPECT_TRUE(rpc(R"({"method": "echo"})").get("ok")->as_bool());
}

TEST_F(DaemonServerTest, ResumeQueriesTheTenantAndBuildsTheBrief) {
  start();
  struct Case {
    std::string body;
    std::string tenant;
    int64_t limit;
  };
  // tenant_id defaults to default when absent or empty, and limit is max_items times 10, with
  // max_items defaulting to 8. Padded text " 3 " gives 30, the float 2.9 truncates to 2 and gives
  // 20, and true counts as 1 and gives 10. Positional args are ignored.
  const Case cases[] = {
      {R"({"method": "resume"})", "default", 80},
      {R"({"method": "resume", "kwargs": null})", "default", 80},
      {R"({"method": "resume", "args": [1], "kwargs": {"tenant_id": "", "max_items": " 3 "}})", "default", 30},
      {R"({"method": "resume", "kwargs": {"tenant_id": "t1", "max_items": 2.9}})", "t1", 20},
      {R"({"method": "resume", "kwargs": {"max_items": true}})", "default", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    engine->calls.clear();
    Value reply = rpc(c.body);
    EXPECT_EQ(to_json(reply), R"({"ok": true, "result": ""})");
    ASSERT_EQ(engine->calls.size(), 1u);
    EXPECT_EQ(engine->calls[0].op, "query");
    EXPECT_EQ(to_json(Value(engine->calls[0].kwargs)),
              to_json(Value(Object{{"tenant_id", c.tenant}, {"limit", c.limit}})));
  }

  engine->calls.clear();
  // A max_items that is not a number is refused before any query runs.
  Value bad = rpc(R"({"method": "resume", "kwargs": {"max_items": "many"}})");
  EXPECT_FALSE(bad.get("ok")->as_bool());
  EXPECT_TRUE(engine->calls.empty());

  // The payload is JSON text whose summary becomes the thread's line in the brief, followed by its
  // id and tags.
  engine->rows = List{Value(Object{{"event_id", "e1"}, {"payload", R"({"summary": "ship it"})"},
                                   {"tags", List{"read-first"}}, {"ts", 0}})};
  std::string brief = rpc(R"({"method": "resume", "kwargs": {"tenant_id": "acme"}})").get("result")->as_str();
  // rfind at position 0 checks that the brief begins with its header, which names the tenant and
  // counts one thread.
  EXPECT_EQ(brief.rfind("\xF0\x9F\xA7\xA0 VELK resume brief (tenant: acme, 1 thread(s))", 0), 0u) << brief;
  EXPECT_NE(brief.find("] ship it\n   id=e1 tags=read-first"), std::string::npos) << brief;
}

TEST_F(DaemonServerTest, HealthIsAnsweredWhileAnEngineCallRuns) {
  add_slow_operation();
  start();
  // The slow call holds the call lock until the gate opens. Health must answer within 5 s
  // meanwhile, so it does not wait for that lock.
  auto slow = std::async(std::launch::async, [&] { return rpc(R"({"method": "slow"})"); });
  ASSERT_TRUE(eventually([&] { return slow_running.load(); }));
  auto health = std::async(std::launch::async, [&] { return send("GET", "/health", {auth()}); });
  EXPECT_EQ(health.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(health.get().substr(9, 3), "200");
  gate.set_value();
  EXPECT_EQ(to_json(slow.get()), R"({"ok": true, "result": "done"})");
}

TEST_F(DaemonServerTest, ShutdownRepliesThenExitsOnceAndDrainsTheEngine) {
  start();
  std::string endpoint = dir / "data.daemon.json";
  // The first shutdown's bad length and body are ignored. The second is sent after it and gets the
  // same reply.
  std::string first = send("POST", "/shutdown", {auth(), "Content-Length: ten"}, "not json");
  std::string second = send("POST", "/shutdown", {auth(), "Content-Length: 2"}, "{}");
  for (const std::string* raw : {&first, &second}) {
    EXPECT_EQ(raw->substr(9, 3), "200");
    EXPECT_EQ(body_of(*raw), R"({"ok": true, "shutting_down": true})");
  }
  // The exit happens once: the endpoint file is removed and drain runs exactly one time.
  EXPECT_TRUE(eventually([&] { return daemon->exited(); }));
  EXPECT_FALSE(std::filesystem::exists(endpoint));
  EXPECT_TRUE(engine->drained);
  EXPECT_EQ(engine->count("drain"), 1u);
}

TEST_F(DaemonServerTest, RpcsMeetingTheGracefulExitAreTurnedAwayUnrun) {
  add_slow_operation();
  start();
  auto slow = std::async(std::launch::async, [&] { return post_rpc(R"({"method": "slow"})"); });
  ASSERT_TRUE(eventually([&] { return slow_running.load(); }));
  // One call already waits for the lock when the exit begins; others come after.
  auto queued = std::async(std::launch::async, [&] { return post_rpc(R"({"method": "echo"})"); });
  // The pause gives the queued call time to start waiting on the lock before the exit begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto exit = std::async(std::launch::async, [&] { daemon->server().graceful_exit(); });
  // The endpoint file goes away as soon as the exit begins, while the slow call still holds the
  // lock.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir / "data.daemon.json"); }));

  const std::string turned_away = R"({"ok": false, "error": "daemon is shutting down"})";
  std::string late = post_rpc(R"({"method": "echo"})");
  std::string resume = post_rpc(R"({"method": "resume"})");
  std::string first = queued.get();
  // The waiting call and the later ones, resume included, get 503 without running. Health still
  // answers 200, and the daemon stays up until the holder finishes.
  for (const std::string* raw : {&first, &late, &resume}) {
    EXPECT_EQ(raw->substr(0, 12), "HTTP/1.0 503") << *raw;
    EXPECT_EQ(body_of(*raw), turned_away);
  }
  EXPECT_EQ(send("GET", "/health", {auth()}).substr(9, 3), "200");
  EXPECT_FALSE(daemon->exited());

  gate.set_value();
  EXPECT_EQ(body_of(slow.get()), R"({"ok": true, "result": "done"})");
  exit.get();
  EXPECT_TRUE(daemon->exited());
  EXPECT_TRUE(engine->drained);
  // Neither echo nor the query behind resume ever ran.
  EXPECT_EQ(engine->count("echo") + engine->count("query"), 0u);
}

// A commit that finds the store's files gone (its data directory removed):
// that call, with or without a request id, and every call waiting behind it
// are turned away unrun, to be sent to the next daemon, and this one ends.
TEST_F(DaemonServerTest, ACallThatFindsTheStoreGoneIsTurnedAwayAndEndsTheDaemon) {
  // Each pass builds a new engine and daemon, so the earlier daemon's exit does not carry over.
  for (bool with_id : {true, false}) {
    SCOPED_TRACE(with_id ? "with a request id" : "without");
    engine = std::make_shared<FakeEngine>();
    std::promise<void> open;
    std::atomic<bool> running{false};
    engine->set("write", [&, opened = open.get_future().share()](const List&, const Object&) -> Value {
      running = true;
      opened.wait();
      // The error's message is appended to the shutting-down text in the 503 body.
      throw Error("StoreGoneError", "the database d was removed");
    });
    start();
    std::string body = R"({"method": "write"})";
    std::vector<std::string> headers = {auth(), "Content-Length: " + std::to_string(body.size())};
    if (with_id) headers.push_back("X-Request-Id: w-1");
    auto write = std::async(std::launch::async, [&] { return send("POST", "/rpc", headers, body); });
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    auto queued = std::async(std::launch::async, [&] { return post_rpc(R"({"method": "echo"})"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    open.set_value();

    std::string refused = write.get();
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.0 503") << refused;
    EXPECT_EQ(body_of(refused), R"({"ok": false, "error": "daemon is shutting down: the database d was removed"})");
    std::string waited = queued.get();
    EXPECT_EQ(waited.substr(0, 12), "HTTP/1.0 503") << waited;
    EXPECT_TRUE(eventually([&] { return daemon->exited(); }));
    EXPECT_FALSE(std::filesystem::exists(dir / "data.daemon.json"));
    EXPECT_EQ(engine->count("echo"), 0u);
  }
}

TEST_F(DaemonServerTest, ADaemonWhoseStoreFilesAreGoneEndsAtItsNextLook) {
  start();
  // Once in_place is false, the daemon must end on its own within 3 s, remove its endpoint file
  // and drain the engine.
  engine->in_place = false;
  EXPECT_TRUE(eventually([&] { return daemon->exited(); }, std::chrono::seconds(3)));
  EXPECT_FALSE(std::filesystem::exists(dir / "data.daemon.json"));
  EXPECT_TRUE(engine->drained);
}

TEST_F(DaemonServerTest, ExitLeavesASuccessorsEndpointFileAlone) {
  start();
  std::string endpoint = dir / "data.daemon.json";
  // The file now names another token and pid, and the exit leaves it in place.
  write_endpoint_file(endpoint, endpoint_text("http://127.0.0.1:1", "successor", 4242, "9.9"));
  daemon->server().graceful_exit();
  EXPECT_TRUE(daemon->exited());
  ASSERT_TRUE(read_endpoint_file(endpoint).has_value());
  EXPECT_EQ(read_endpoint_file(endpoint)->find("token")->as_str(), "successor");
}

TEST_F(DaemonServerTest, IdleWatchdogCountsOnlyAuthenticatedRequests) {
  DaemonOptions options;
  options.idle_sec = 1.0;
  options.idle_poll_sec = 0.05;
  start(options);
  // Authenticated health checks keep it alive; refused ones do not.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(send("GET", "/health", {auth()}).substr(9, 3), "200");
  }
  auto stop_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(daemon->exited());
  // Refused requests do not restart the clock, so the exit comes about 1 s after the last
  // authenticated check; 900 ms leaves room for the 50 ms poll.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send("GET", "/health", {"X-Daemon-Token: wrong"}).substr(9, 3), "403");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(eventually([&] { return daemon->exited(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(900));
  EXPECT_TRUE(engine->drained);
}

TEST(DaemonIdleLimit, ReadFromTheEnvironmentText) {
  // Absent, empty or non-numeric text, including trailing junk and hex, falls back to 900 seconds.
  // Surrounding spaces are allowed, and zero, negatives and nan come back as parsed.
  EXPECT_EQ(idle_limit_from(nullptr), 900.0);
  EXPECT_EQ(idle_limit_from(""), 900.0);
  EXPECT_EQ(idle_limit_from("soon"), 900.0);
  EXPECT_EQ(idle_limit_from("12abc"), 900.0);
  EXPECT_EQ(idle_limit_from("0x10"), 900.0);
  EXPECT_EQ(idle_limit_from(" 12.5 "), 12.5);
  EXPECT_EQ(idle_limit_from("0"), 0.0);
  EXPECT_EQ(idle_limit_from("-3"), -3.0);
  EXPECT_TRUE(std::isnan(idle_limit_from("nan")));
}

TEST_F(DaemonServerTest, OversizedHeadsAndUnknownVerbsAreAnsweredByTheHttpLayer) {
  start();
  // The padded header's name and value together exceed kMaxHeaderBytes and get 400, an unknown
  // verb gets 501, and a request line that is not HTTP gets 400. The daemon still serves health
  // after all three.
  std::string big = send("GET", "/health", {"X-Pad: " + std::string(kMaxHeaderBytes, 'a')});
  EXPECT_EQ(big.substr(9, 3), "400");
  EXPECT_EQ(send("PUT", "/rpc", {auth()}).substr(9, 3), "501");
  EXPECT_EQ(raw_exchange(port_of(daemon->url()), "garbage\r\n\r\n").substr(9, 3), "400");
  EXPECT_EQ(send("GET", "/health", {auth()}).substr(9, 3), "200");
}

}  // namespace
}  // namespace velk
