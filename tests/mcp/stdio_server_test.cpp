// The host end to end over pipes, with the test tool module.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "core/json.h"
#include "mcp/host_harness.h"
#include "mcp/jsonrpc.h"
#include "mcp/stop_signals.h"
#include "mcp/test_tools.h"

namespace velk::mcp::testing {
namespace {

// Builds initialize params with the given protocol version and minimal capabilities and client
// info. An empty version string is passed through as it is.
Value initialize_params(const char* version) {
  return Object{{"protocolVersion", version},
                {"capabilities", Object{}},
                {"clientInfo", Object{{"name", "test"}, {"version", "1"}}}};
}

// Text of the first content item in a tools/call result. Each step is dereferenced, so use it only
// on replies that have a result with at least one content item; the nothing tool's empty content
// does not qualify.
std::string text_of(const Value& reply) {
  const Value& content = *reply.get("result")->get("content");
  return content.as_list().at(0).get("text")->as_str();
}

// Tool failures come back as results with this flag set, not as JSON-RPC errors.
bool is_error_result(const Value& reply) { return reply.get("result")->get("isError")->as_bool(); }

// The reply's JSON-RPC error code, or 0 when the reply has no error member, e.g. for a successful
// result.
int error_code(const Value& reply) {
  const Value* error = reply.get("error");
  return error ? static_cast<int>(error->get("code")->as_int()) : 0;
}

// Runs a fresh host over pipes for each test, serving its own TestModule so every counter starts
// at zero.
class StdioHost : public ::testing::Test {
 protected:
  // A test that needs other options resets host and then calls start again. The reset joins the
  // old server thread before the new one begins.
  void start(ServeOptions options = {}) { host = std::make_unique<HostHarness>(module.hooks(), options); }
  void SetUp() override { start(); }
  // The gate is opened before the harness is destroyed. Destruction joins the server thread, which
  // would otherwise wait on a call held at the gate until the gate's ten-second limit.
  void TearDown() override {
    module.gate.open();
    host.reset();
  }

  // Takes the next line as this call's reply, which holds only when no other reply is pending.
  Value call(const Value& id, const std::string& tool, Value arguments) {
    return host->request(id, "tools/call", Object{{"name", tool}, {"arguments", std::move(arguments)}});
  }

  // Sends a tools/call without waiting for its reply; without arguments the
  // params carry the tool's name alone.
  void send_call(const Value& id, const std::string& tool, std::optional<Value> arguments = std::nullopt) {
    Object params{{"name", tool}};
    if (arguments) params.set("arguments", std::move(*arguments));
    host->send(Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", std::move(params)}});
  }

  TestModule module;
  std::unique_ptr<HostHarness> host;
};

// Each case pairs the version the client asks for with the version the server must answer.
// Supported versions are echoed; an unknown or empty one gets the newest. Ids count up from 0 so
// each request is distinct.
TEST_F(StdioHost, InitializeEchoesSupportedVersionsAndOffersTheNewestOtherwise) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
  };
  int id = 0;
  for (const auto& [asked, answered] : cases) {
    Value reply = host->request(id++, "initialize", initialize_params(asked));
    // The version is compared as serialized JSON, so a non-string answer fails too.
    EXPECT_EQ(to_json(*reply.get("result")->get("protocolVersion")), std::string("\"") + answered + "\"") << asked;
  }
  // Params with no protocolVersion at all are answered with the newest version, not with an error.
  Value bare = host->request("no-params", "initialize", Object{});
  EXPECT_EQ(bare.get("result")->get("protocolVersion")->as_str(), "2025-11-25");
}

TEST_F(StdioHost, InitializeDeclaresOnlyToolsAndResources) {
  Value result = *host->request(1, "initialize", initialize_params("2025-06-18")).get("result");
  std::string caps;
  // Capability names are joined in the object's own order, so this also fixes that tools comes
  // before resources and nothing else is declared.
  for (const auto& [name, _] : result.get("capabilities")->as_object()) caps += name + " ";
  EXPECT_EQ(caps, "tools resources ");
  EXPECT_EQ(to_json(*result.get("serverInfo")), R"({"name": "velk", "version": "9.8.7"})");
  EXPECT_EQ(result.get("instructions")->as_str(), "Remember things.");
}

// server/discover, unknown methods and ping are all answered before any initialize. The counters
// show that none of them calls the module's load or tools hooks.
TEST_F(StdioHost, ProbesAreAnsweredWithoutLoadingTheTools) {
  EXPECT_EQ(error_code(host->request("discover-1", "server/discover", Object{})), kMethodNotFound);
  EXPECT_EQ(error_code(host->request(2, "no/such/method")), kMethodNotFound);
  EXPECT_EQ(to_json(host->request(0, "ping")), R"({"jsonrpc": "2.0", "id": 0, "result": {}})");
  EXPECT_EQ(module.loads, 0);
  EXPECT_EQ(module.tool_lists, 0);

  // After initialize, tools/list and one call, load and the tool listing have each run once.
  // Loading is not repeated per request, and the call does not list the tools again.
  host->request(3, "initialize", initialize_params("2025-11-25"));
  host->request(4, "tools/list");
  call(5, "nothing", Object{});
  EXPECT_EQ(module.loads, 1);
  EXPECT_EQ(module.tool_lists, 1);
}

// With one failing load, the first initialize is an internal error whose message carries the
// exception's text. The next initialize loads again and succeeds, making two loads in all.
TEST_F(StdioHost, FailedLoadIsAnInternalErrorAndIsRetried) {
  module.failing_loads = 1;
  Value first = host->request(1, "initialize", initialize_params("2025-11-25"));
  EXPECT_EQ(error_code(first), kInternalError);
  EXPECT_NE(first.get("error")->get("message")->as_str().find("store locked"), std::string::npos);
  Value second = host->request(2, "initialize", initialize_params("2025-11-25"));
  EXPECT_TRUE(second.get("result"));
  EXPECT_EQ(module.loads, 2);
}

// Each malformed line gets its own error reply and the following line is still read. A cut-off
// object is a parse error with a null id, and a batch array is an invalid request with a null id.
// For tools/list, params that are an array or that carry a cursor are invalid params. The closing
// ping shows the stream is still in step.
TEST_F(StdioHost, BadLinesGetErrorsAndTheStreamGoesOn) {
  host->send_line("{\"jsonrpc\": \"2.0\", \"id\": 1, \"meth");
  EXPECT_EQ(to_json(host->next()),
            R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})");
  host->send_line(R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])");
  Value batch = host->next();
  EXPECT_EQ(error_code(batch), kInvalidRequest);
  EXPECT_TRUE(batch.get("id")->is_null());
  host->send_line(R"({"jsonrpc": "2.0", "id": 7, "method": "tools/list", "params": [1]})");
  EXPECT_EQ(error_code(host->next()), kInvalidParams);
  EXPECT_EQ(error_code(host->request(8, "tools/list", Object{{"cursor", "abc"}})), kInvalidParams);
  EXPECT_EQ(host->request(9, "ping").get("id")->as_int(), 9);
}

// None of these lines may produce output: notifications of any method (even tools/call sent
// without an id), a response from the client, an empty line and a line of spaces.
TEST_F(StdioHost, NotificationsAndClientResponsesGetNoReply) {
  host->notify("notifications/initialized");
  host->notify("notifications/unknown/thing");
  host->notify("tools/call", Object{{"name", "echo"}, {"arguments", Object{{"text", "x"}}}});
  host->send_line(R"({"jsonrpc": "2.0", "id": 77, "result": {}})");
  host->send_line("");
  host->send_line("   ");
  // The first reply that comes is the one to the ping after them.
  EXPECT_EQ(to_json(host->request("after", "ping")), R"({"jsonrpc": "2.0", "id": "after", "result": {}})");
}

// A line ending in CR LF is accepted. A last line with no newline is still handled once the input
// closes, before serve_stdio returns Complete.
TEST_F(StdioHost, AcceptsCrlfAndALastLineWithoutNewline) {
  host->send_raw("{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"ping\"}\r\n");
  EXPECT_EQ(host->next().get("id")->as_int(), 1);
  host->send_raw(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})");
  host->close_input();
  EXPECT_EQ(host->next().get("id")->as_int(), 2);
  EXPECT_EQ(host->finish(), Drain::Complete);
}

// The host is restarted with a 64-byte line limit. A line far past the limit is answered with an
// invalid request and a null id. The ping after it shows the rest of that long line was skipped
// rather than read as further lines.
TEST_F(StdioHost, OversizedLineIsRefusedWithoutLosingTheNextOne) {
  host.reset();
  start(ServeOptions{.max_line_bytes = 64});
  std::string big = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ")" +
                    std::string(200000, 'x') + "\"}}";
  host->send_line(big);
  Value refused = host->next();
  EXPECT_EQ(error_code(refused), kInvalidRequest);
  EXPECT_TRUE(refused.get("id")->is_null());
  EXPECT_EQ(host->request(2, "ping").get("id")->as_int(), 2);

  // The limit itself is allowed; one byte more is not.
  std::string ping = R"({"jsonrpc": "2.0", "id": 3, "method": "ping")";
  // ping lacks its closing brace, so ping plus (64 - size - 1) spaces plus the brace is exactly 64
  // bytes. The next line, with one more space, is 65 bytes.
  host->send_line(ping + std::string(64 - ping.size() - 1, ' ') + "}");
  EXPECT_EQ(to_json(host->next()), R"({"jsonrpc": "2.0", "id": 3, "result": {}})");
  host->send_line(ping + std::string(64 - ping.size(), ' ') + "}");
  EXPECT_EQ(error_code(host->next()), kInvalidRequest);
}

// Tools are listed in the module's order. The echo schema shows a required string with a
// description, an integer with a default, and a nullable string as anyOf with a null default; only
// text is required. A tool with no parameters still gets empty properties and an empty required
// list.
TEST_F(StdioHost, ListsToolsInOrderWithWellFormedSchemas) {
  Value tools = *host->request(1, "tools/list").get("result")->get("tools");
  std::string names;
  for (const Value& t : tools.as_list()) names += t.get("name")->as_str() + " ";
  EXPECT_EQ(names, "echo nothing fail crash wait ");
  EXPECT_EQ(to_json(*tools.as_list()[0].get("inputSchema")),
            R"({"type": "object", "properties": {"text": {"type": "string", "description": "What to say"}, )"
            R"("times": {"type": "integer", "default": 1}, )"
            R"("note": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null}}, "required": ["text"]})");
  EXPECT_EQ(to_json(*tools.as_list()[1].get("inputSchema")), R"({"type": "object", "properties": {}, "required": []})");
}

// Outcomes of tools/call. echo repeats its text and passes UTF-8, a newline and quotes through
// intact, and nothing yields empty content. A ValueError, a foreign std::runtime_error and an
// unknown tool name all become results with isError set and a text naming the cause.
TEST_F(StdioHost, CallResultsAndToolFailures) {
  struct Case {
    const char* tool;
    Value arguments;
    bool is_error;
    const char* text;  // nullptr: no content at all
  };
  const Case cases[] = {
      {"echo", Object{{"text", "ab"}, {"times", 3}}, false, "ababab"},
      {"echo", Object{{"text", "\xc3\xa9\n\"q\""}, {"note", nullptr}}, false, "\xc3\xa9\n\"q\""},
      {"nothing", Object{}, false, nullptr},
      {"fail", Object{}, true, "Error executing tool fail: boom"},
      {"crash", Object{}, true, "Error executing tool crash: kaboom"},
      {"no_such_tool", Object{}, true, "Unknown tool: no_such_tool"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Value reply = call(id++, c.tool, c.arguments);
    EXPECT_EQ(is_error_result(reply), c.is_error);
    if (c.text) {
      EXPECT_EQ(text_of(reply), c.text);
    } else {
      // A tool returning nullopt produces an empty content list, with isError false.
      EXPECT_EQ(to_json(*reply.get("result")), R"({"content": [], "isError": false})");
    }
  }
}

// A text of the wrong type, a missing text, a string given for times and an unknown argument are
// each rejected before the tool runs; echo_runs staying zero shows this. Each is reported as a
// tool error prefixed with the tool's name.
TEST_F(StdioHost, ArgumentsThatDoNotBindAreToolErrorsNamingTheArgument) {
  const Value bad[] = {Object{{"text", 5}}, Object{}, Object{{"text", "a"}, {"times", "2"}},
                       Object{{"text", "a"}, {"bogus", 1}}};
  int id = 0;
  for (const Value& arguments : bad) {
    SCOPED_TRACE(to_json(arguments));
    Value reply = call(id++, "echo", arguments);
    ASSERT_TRUE(reply.get("result"));
    EXPECT_TRUE(is_error_result(reply));
    // rfind starting at position 0 matches only at the start, so this checks the prefix.
    EXPECT_EQ(text_of(reply).rfind("Error executing tool echo: ", 0), 0u) << text_of(reply);
  }
  EXPECT_EQ(module.echo_runs, 0);
}

// Faults in the params themselves are JSON-RPC invalid params errors, unlike arguments that fail
// to bind. Here that means a missing or non-string name, or arguments given as a list.
TEST_F(StdioHost, MalformedCallParamsAreProtocolErrors) {
  EXPECT_EQ(error_code(host->request(1, "tools/call", Object{{"arguments", Object{}}})), kInvalidParams);
  EXPECT_EQ(error_code(host->request(2, "tools/call", Object{{"name", 3}})), kInvalidParams);
  EXPECT_EQ(error_code(host->request(3, "tools/call", Object{{"name", "echo"}, {"arguments", List{"x"}}})),
            kInvalidParams);
  // Absent or null arguments are an empty set of arguments.
  EXPECT_FALSE(is_error_result(host->request(4, "tools/call", Object{{"name", "nothing"}})));
  EXPECT_FALSE(is_error_result(host->request(5, "tools/call", Object{{"name", "nothing"}, {"arguments", nullptr}})));
}

// The module's one resource is offered only as a template, so resources/list is empty. Reading a
// URI that matches the template returns the reader's text with the template's MIME type.
TEST_F(StdioHost, ResourceTemplatesAndReads) {
  EXPECT_EQ(to_json(*host->request(1, "resources/templates/list").get("result")),
            R"({"resourceTemplates": [{"uriTemplate": "memory://{event_id}", "name": "memory_resource", )"
            R"("description": "One memory as JSON.", "mimeType": "application/json"}]})");
  EXPECT_EQ(to_json(*host->request(2, "resources/list").get("result")), R"({"resources": []})");
  EXPECT_EQ(to_json(*host->request(3, "resources/read", Object{{"uri", "memory://e-1"}}).get("result")),
            R"({"contents": [{"uri": "memory://e-1", "mimeType": "application/json", )"
            R"("text": "{\"event_id\": \"e-1\"}"}]})");
}

// An unknown id, a nested path, an empty id and a foreign scheme each give resource-not-found,
// with the URI in the error data; each URI doubles as the request id. A RuntimeError from the
// reader is an internal error carrying its message, and params without a uri are invalid params.
TEST_F(StdioHost, ResourceReadErrors) {
  for (const char* uri : {"memory://missing", "memory://a/b", "memory://", "other://e-1"}) {
    SCOPED_TRACE(uri);
    Value reply = host->request(uri, "resources/read", Object{{"uri", uri}});
    EXPECT_EQ(to_json(*reply.get("error")), std::string(R"({"code": -32002, "message": "Resource not found", )") +
                                                R"("data": {"uri": ")" + uri + "\"}}");
  }
  Value broken = host->request(5, "resources/read", Object{{"uri", "memory://broken"}});
  EXPECT_EQ(error_code(broken), kInternalError);
  EXPECT_NE(broken.get("error")->get("message")->as_str().find("disk on fire"), std::string::npos);
  EXPECT_EQ(error_code(host->request(6, "resources/read", Object{})), kInvalidParams);
}

// The wait tool holds its call at the gate. A ping sent meanwhile must be answered first, and the
// held call's reply comes only after the gate opens.
TEST_F(StdioHost, PingIsAnsweredWhileAToolRuns) {
  send_call("slow", "wait");
  ASSERT_TRUE(module.gate.wait_entered());
  EXPECT_EQ(host->request("quick", "ping").get("id")->as_str(), "quick");
  module.gate.open();
  Value late = host->next();
  EXPECT_EQ(late.get("id")->as_str(), "slow");
  EXPECT_EQ(text_of(late), "opened");
}

// The timer that hands the reading on is armed by the first call after a
// quiet spell and kept by the waiting thread while calls stream in: a slow
// call must be taken over in either state.
TEST(StdioHostTakeover, ASlowCallAfterAStreamOrAQuietSpellLetsTheReadingGoOn) {
  // Runs twice: straight after a burst of fifty echo calls, and again after a 30 ms pause. These
  // are the two states the comment above names.
  for (std::chrono::milliseconds quiet : {0ms, 30ms}) {
    SCOPED_TRACE(quiet.count());
    TestModule module;
    HostHarness host(module.hooks());
    for (int i = 0; i < 50; ++i) {
      Value reply = host.request(i, "tools/call", Object{{"name", "echo"}, {"arguments", Object{{"text", "x"}}}});
      ASSERT_EQ(reply.get("id")->as_int(), i);
    }
    std::this_thread::sleep_for(quiet);
    // Sent without waiting, since the reply stays held at the gate.
    host.send(Object{{"jsonrpc", "2.0"}, {"id", "slow"}, {"method", "tools/call"}, {"params", Object{{"name", "wait"}}}});
    ASSERT_TRUE(module.gate.wait_entered());
    // A null pong means no reply came within next's wait. The gate is opened before the check so
    // the slow call can end either way.
    Value pong = host.request("quick", "ping");
    module.gate.open();
    ASSERT_FALSE(pong.is_null());
    EXPECT_EQ(pong.get("id")->as_str(), "quick");
    EXPECT_EQ(host.next().get("id")->as_str(), "slow");
  }
}

// With one worker, call 10 runs at the gate while 11 and 12 queue behind it. Cancelling 10 drops
// its reply even though it completes. Cancelling 11 before it starts keeps echo from running. A
// cancellation naming the string "12" does not match the integer id 12, so 12 still answers.
TEST_F(StdioHost, CancelledCallsSendNoReply) {
  host.reset();
  start(ServeOptions{.workers = 1});
  // "running" holds the only worker; "queued" waits behind it.
  send_call(10, "wait");
  ASSERT_TRUE(module.gate.wait_entered());
  send_call(11, "echo", Object{{"text", "x"}});
  send_call(12, "nothing");
  host->notify("notifications/cancelled", Object{{"requestId", 10}, {"reason", "timeout"}});
  host->notify("notifications/cancelled", Object{{"requestId", 11}});
  host->notify("notifications/cancelled", Object{{"requestId", "12"}});  // a different id: 12 still answers
  // Lines are handled in order: once the ping is answered, so are the cancellations.
  ASSERT_EQ(host->request("sync", "ping").get("id")->as_str(), "sync");
  module.gate.open();
  // finish waits for every call to end, and on Complete the harness closes the server's output.
  // Reading lines therefore stops at end of stream, with every reply collected.
  EXPECT_EQ(host->finish(), Drain::Complete);
  std::set<std::string> ids;
  while (std::optional<std::string> line = host->next_line(1s)) ids.insert(to_json(*parse_json(*line).get("id")));
  EXPECT_EQ(ids, std::set<std::string>{"12"});
  EXPECT_EQ(module.echo_runs, 0);  // cancelled before it started
}

// A call that the reading thread runs itself still takes a worker's place:
// with one worker, the next call waits for it and does not start meanwhile.
TEST_F(StdioHost, ACallRunByTheReadingThreadHoldsAWorkersPlace) {
  host.reset();
  start(ServeOptions{.workers = 1});
  ASSERT_EQ(text_of(call(1, "echo", Object{{"text", "warm"}})), "warm");  // both reading threads settled
  send_call(2, "wait");
  ASSERT_TRUE(module.gate.wait_entered());
  send_call(3, "echo", Object{{"text", "after"}});
  ASSERT_EQ(host->request("sync", "ping").get("id")->as_str(), "sync");
  EXPECT_EQ(module.echo_runs, 1);  // the second echo waits behind the gate
  module.gate.open();
  std::set<int64_t> ids;
  // Replies to 2 and 3 may arrive in either order, so they are compared as a set.
  for (int i = 0; i < 2; ++i) ids.insert(host->next().get("id")->as_int());
  EXPECT_EQ(ids, (std::set<int64_t>{2, 3}));
  EXPECT_EQ(module.echo_runs, 2);
}

// Forty echo calls, each answered with 100000 characters, are sent at once so that replies from
// different workers race to the output. Each reply must arrive as one whole line, and every id
// must appear exactly once.
TEST_F(StdioHost, ConcurrentRepliesAreWholeLines) {
  const int calls = 40;
  const std::string text(50000, 'z');
  for (int i = 0; i < calls; ++i)
    send_call(i, "echo", Object{{"text", text}, {"times", 2}});
  std::set<int64_t> seen;
  for (int i = 0; i < calls; ++i) {
    Value reply = host->next();  // throws on a torn line
    ASSERT_TRUE(reply.get("id")) << "reply " << i << " missing";
    EXPECT_EQ(text_of(reply).size(), 2 * text.size());
    seen.insert(reply.get("id")->as_int());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(calls));
}

// The input closes while a call is held at the gate. finish returns Complete only after the gate
// opens and the call ends, and by then the call's reply is in the pipe.
TEST_F(StdioHost, EndOfInputWaitsForCallsInFlight) {
  send_call(1, "wait");
  ASSERT_TRUE(module.gate.wait_entered());
  host->close_input();
  module.gate.open();
  EXPECT_EQ(host->finish(), Drain::Complete);
  Value reply = host->next(1s);
  EXPECT_EQ(text_of(reply), "opened");
}

// on_input_end must run as soon as input ends, before the host waits for the call still at the
// gate. The promise sits in a shared_ptr so the copy held by the option keeps it alive.
TEST_F(StdioHost, EndOfInputSavesWhatIsDoneBeforeWaitingForCallsInFlight) {
  host.reset();
  auto saved = std::make_shared<std::promise<void>>();
  start(ServeOptions{.on_input_end = [saved] { saved->set_value(); }});
  send_call(1, "wait");
  ASSERT_TRUE(module.gate.wait_entered());
  host->close_input();
  EXPECT_EQ(saved->get_future().wait_for(5s), std::future_status::ready);  // while the call still runs
  module.gate.open();
  EXPECT_EQ(host->finish(), Drain::Complete);
  EXPECT_EQ(text_of(host->next(1s)), "opened");
}

// With a 50 ms drain limit, finish returns TimedOut while the call is still held. The harness then
// leaves the output open, so the call's reply still arrives once the gate opens.
TEST_F(StdioHost, EndOfInputGivesUpOnACallThatOutlastsTheLimit) {
  host.reset();
  start(ServeOptions{.drain_limit = std::chrono::milliseconds(50)});
  send_call(1, "wait");
  ASSERT_TRUE(module.gate.wait_entered());
  EXPECT_EQ(host->finish(), Drain::TimedOut);
  module.gate.open();
  // The call still finishes and answers, on the thread left behind.
  EXPECT_EQ(text_of(host->next()), "opened");
}

// StopSignals gives the host a descriptor to watch. Raising SIGTERM ends serve_stdio, but only
// after the call in flight finishes, and without the test closing the input.
TEST_F(StdioHost, AStopSignalEndsTheHostAfterTheCallsInFlight) {
  host.reset();
  StopSignals signals;
  start(ServeOptions{.stop_fd = signals.fd()});
  send_call(1, "wait");
  ASSERT_TRUE(module.gate.wait_entered());
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_FALSE(host->wait_served(100ms));  // the call in flight holds the end back
  module.gate.open();
  EXPECT_TRUE(host->wait_served(5s));  // with its input still open
  EXPECT_EQ(text_of(host->next()), "opened");
  EXPECT_EQ(host->finish(), Drain::Complete);
}

// The reading thread spins for the next line only while the client sends
// each call as soon as it has the reply before. A window far longer than
// the test makes every wait after the second line spin, whatever the load.
TEST(StdioHostSpin, OnlyAClientThatStreamsCallsMakesTheReaderSpin) {
  // Each case sets the spin window and the pause after each reply, and gives the expected spin
  // count. With the kSpinFor window, pauses of 5 ms or 30 ms give no spins; with a 60 s window and
  // no pause, five waits spin.
  struct Case {
    std::chrono::microseconds window;
    std::chrono::milliseconds pause;  // after each reply
    uint64_t spins;
  };
  // Six calls: the first has no reply before it; the waits after the
  // second to the sixth (the last one sees the input end) spin.
  for (Case c : {Case{kSpinFor, 5ms, 0}, Case{kSpinFor, 30ms, 0}, Case{60s, 0ms, 5}}) {
    SCOPED_TRACE(c.pause.count());
    TestModule module;
    uint64_t spins = 0;
    {
      // spins points at a counter the host increments. It is read only after the harness is
      // destroyed, which joins the server thread first.
      HostHarness host(module.hooks(), ServeOptions{.spin_for = c.window, .spins = &spins});
      for (int i = 0; i < 6; ++i) {
        Value reply = host.request(i, "tools/call", Object{{"name", "echo"}, {"arguments", Object{{"text", "x"}}}});
        ASSERT_EQ(reply.get("id")->as_int(), i);
        std::this_thread::sleep_for(c.pause);
      }
      EXPECT_EQ(host.finish(), Drain::Complete);
    }
    EXPECT_EQ(spins, c.spins);
  }
}

// While the reader spins (here for up to a minute), a slow call still hands
// the reading over, a ping and a cancellation are still answered meanwhile,
// and the end of input or a stop still ends the host at once.
TEST(StdioHostSpin, WhileStreamingPingCancelHandOverAndTheEndWorkAsBefore) {
  // Runs once ending by closing the input and once ending by SIGTERM.
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal);
    TestModule module;
    StopSignals signals;
    uint64_t spins = 0;
    // With a 60 s window the reader spins for the rest of the test once the calls stream in.
    HostHarness host(module.hooks(), ServeOptions{.stop_fd = signals.fd(), .spin_for = 60s, .spins = &spins});
    auto echo = [&](const Value& id) {
      return host.request(id, "tools/call", Object{{"name", "echo"}, {"arguments", Object{{"text", "x"}}}});
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(echo(i).get("id")->as_int(), i);
    host.send(Object{{"jsonrpc", "2.0"}, {"id", "slow"}, {"method", "tools/call"}, {"params", Object{{"name", "wait"}}}});
    ASSERT_TRUE(module.gate.wait_entered());
    EXPECT_EQ(host.request("quick", "ping").get("id")->as_str(), "quick");
    // The slow call is cancelled while it waits, so its reply is dropped when the gate opens and
    // the next reply must be the echo's.
    host.notify("notifications/cancelled", Object{{"requestId", "slow"}});
    EXPECT_EQ(host.request("sync", "ping").get("id")->as_str(), "sync");
    module.gate.open();
    EXPECT_EQ(echo("after").get("id")->as_str(), "after");  // nothing came for the cancelled call
    if (by_signal) {
      ASSERT_EQ(::raise(SIGTERM), 0);
    } else {
      host.close_input();
    }
    EXPECT_TRUE(host.wait_served(10s));
    // At least the waits after the streamed echo calls spin.
    EXPECT_GE(spins, 5u);
    EXPECT_EQ(host.finish(), Drain::Complete);
  }
}

// A handler that does nothing, installed before StopSignals so the test can check that it is put
// back afterwards.
void count_signal(int) {}

// For each of the three stop signals: the descriptor starts unreadable and becomes readable after
// the signal. received() keeps reporting the first signal after a second SIGTERM, and destroying
// StopSignals restores the handler installed before it.
TEST(StopSignals, EachStopSignalWakesTheReaderAndTheEarlierHandlersComeBack) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction mine {}, before {}, after {};
    mine.sa_handler = count_signal;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(::sigaction(sig, &mine, &before), 0);
    {
      StopSignals signals;
      ASSERT_GE(signals.fd(), 0);
      EXPECT_EQ(signals.received(), 0);
      pollfd p{signals.fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << sig;
      ASSERT_EQ(::raise(sig), 0);
      ASSERT_EQ(::raise(SIGTERM), 0);  // a later signal neither replaces the first nor blocks
      EXPECT_EQ(::poll(&p, 1, 1000), 1) << sig;
      EXPECT_EQ(signals.received(), sig);
    }
    // Swapping the saved handler back in returns the handler currently in place, which must be
    // count_signal again.
    ASSERT_EQ(::sigaction(sig, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, count_signal) << sig;
  }
}

}  // namespace
}  // namespace velk::mcp::testing
