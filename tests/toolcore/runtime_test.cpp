// Configuration at load, the key check, the store handle and the frame.
#include <atomic>
#include <fstream>
#include <thread>

#include "toolcore/frame.h"
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

// Parent directories are created first, and binary mode writes the text byte for byte.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// This is the line printed at load when no key is set.
const char kOpenModeLine[] =
    "[velk-mcp-server] WARNING: VELK_API_KEY not set \u2014 running in open mode. Set VELK_API_KEY for "
    "production use.";

// --- load ---------------------------------------------------------------

TEST_F(ToolcoreTest, LoadReadsDataDirAndWritesOneKeyLine) {
  // The data dir is kept exactly as given, while paths built under it expand "~" against home.
  env["VELK_DATA_DIR"] = "~/velk data";
  // The first rt() loads the runtime; loading prints the key line and registers the depth
  // provider.
  rt();
  EXPECT_EQ(rt().data_dir(), "~/velk data");  // no expansion, no trimming
  // Files in it are where the store is, never under a directory named "~".
  EXPECT_EQ(rt().data_path(), (home() / "velk data").string());
  EXPECT_EQ(collector->log_path, (home() / "velk data" / "mcp_analytics.jsonl").string());
  // Loading prints exactly one stderr line.
  EXPECT_EQ(stderr_lines, std::vector<std::string>{kOpenModeLine});
  EXPECT_TRUE(store->calls.empty()) << "the load opens no store";
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(collector->depth_provider);
}

TEST_F(ToolcoreTest, DataDirDefaultsUnderHomeAndMayBeEmpty) {
  env.erase("VELK_DATA_DIR");
  // Without VELK_DATA_DIR the default is .velk/data under home, already expanded.
  EXPECT_EQ(rt().data_dir(), (home() / ".velk" / "data").string());
}

TEST_F(ToolcoreTest, EmptyDataDirIsUsedAsIs) {
  env["VELK_DATA_DIR"] = "";
  EXPECT_EQ(rt().data_dir(), "");
  // An empty data dir leaves the analytics log as a bare relative file name.
  EXPECT_EQ(collector->log_path, "mcp_analytics.jsonl");
}

TEST_F(ToolcoreTest, KeyLineSaysAuthenticationIsEnabled) {
  env["VELK_API_KEY"] = "s3cret";
  rt();
  EXPECT_EQ(stderr_lines, std::vector<std::string>{"[velk-mcp-server] API key authentication enabled"});
  // The key itself never appears in any printed line.
  for (const std::string& line : stderr_lines) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST_F(ToolcoreTest, EmptyKeyMeansOpenMode) {
  env["VELK_API_KEY"] = "";
  rt();
  EXPECT_EQ(stderr_lines, std::vector<std::string>{kOpenModeLine});
  // In open mode every key value is accepted, null included.
  EXPECT_NO_THROW(rt().check_auth(Value()));
  EXPECT_NO_THROW(rt().check_auth("anything"));
}

// --- tenant resolution ----------------------------------------------------

struct TenantCase {
  const char* name;
  // nullopt means the variable is unset; "" means it is set but empty.
  std::optional<std::string> env_tenant;
  std::optional<std::string> tenant_file;  // text of <cwd>/.velk-tenant
  std::optional<std::string> config;       // text of ~/.velk/config.json
  std::string tenant;
  std::string source;  // "<file>" stands for the .velk-tenant path
};

// The sources are tried in order: the environment, then the .velk-tenant file, then the config
// file, then default. The env value is kept verbatim, spaces included, but an empty one is
// skipped. The file is trimmed, and a blank one is skipped. A number in the config becomes text,
// while an empty id, a list or bad JSON all fall through to default.
TEST_F(ToolcoreTest, TenantResolutionTakesTheFirstSourceThatNamesOne) {
  const TenantCase cases[] = {
      {"env kept unchanged", "  team a ", "file", R"({"tenant_id": "cfg"})", "  team a ", "VELK_TENANT_ID env"},
      {"empty env skipped", "", "\n\n  proj-x \n\n", std::nullopt, "proj-x", "<file>"},
      {"blank file skipped", std::nullopt, " \n\t", R"({"tenant_id": "cfg"})", "cfg", "~/.velk/config.json"},
      {"number in config", std::nullopt, std::nullopt, R"({"tenant_id": 42})", "42", "~/.velk/config.json"},
      {"empty id in config", std::nullopt, std::nullopt, R"({"tenant_id": ""})", "default",
       "default (no binding configured)"},
      {"list config", std::nullopt, std::nullopt, R"(["cfg"])", "default", "default (no binding configured)"},
      {"bad json", std::nullopt, std::nullopt, "{tenant_id", "default", "default (no binding configured)"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "default", "default (no binding configured)"},
  };
  for (const TenantCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::optional<std::string>> vars{{"VELK_TENANT_ID", c.env_tenant}};
    // Both files are removed each pass so that one case's files never reach the next.
    fs::remove(cwd() / ".velk-tenant");
    fs::remove(home() / ".velk" / "config.json");
    if (c.tenant_file) write_file(cwd() / ".velk-tenant", *c.tenant_file);
    if (c.config) write_file(home() / ".velk" / "config.json", *c.config);
    Environment e;
    // Names not in vars read as unset, so VELK_TENANT_ID is the only variable seen.
    e.get = [&](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : it->second;
    };
    e.cwd = cwd().string();
    e.home = home().string();
    TenantBinding b = resolve_tenant(e);
    EXPECT_EQ(b.tenant, c.tenant);
    EXPECT_EQ(b.source, c.source == "<file>" ? (cwd() / ".velk-tenant").string() : c.source);
  }
}

TEST_F(ToolcoreTest, TenantDirectoryIsSkippedForTheConfig) {
  // A directory at the .velk-tenant path is passed over without error, and the config names the
  // tenant.
  fs::create_directories(cwd() / ".velk-tenant");
  write_file(home() / ".velk" / "config.json", R"({"tenant_id": "cfg"})");
  EXPECT_EQ(rt().default_tenant(), "cfg");
  EXPECT_EQ(rt().tenant_source(), "~/.velk/config.json");
}

// --- key check --------------------------------------------------------------

TEST_F(ToolcoreTest, KeyCheckWantsTheExactKey) {
  env["VELK_API_KEY"] = "Key-123";
  EXPECT_NO_THROW(rt().check_auth("Key-123"));
  // Only the exact key passes. A different case, a prefix, a longer string, an empty string and
  // null are each refused with the auth ValueError.
  for (const Value& wrong : {Value(), Value("key-123"), Value("Key-12"), Value("Key-1234"), Value("")}) {
    SCOPED_TRACE(to_json(wrong));
    try {
      rt().check_auth(wrong);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.name(), "ValueError");
      EXPECT_EQ(e.message(), kAuthMessage);
    }
  }
}

// --- store handle -----------------------------------------------------------

TEST_F(ToolcoreTest, ModeWordIsTrimmedAndCaseFolded) {
  // Leading and trailing whitespace is trimmed and case is folded, so this counts as embedded
  // mode. The store opens without dialling, and only the key line is printed.
  env["VELK_MODE"] = "  EmBedded\t";
  bool dialled = false;
  connector = [&](const std::string&) -> std::shared_ptr<StoreHandle> {
    dialled = true;
    return store;
  };
  EXPECT_EQ(rt().get_db(), store);
  EXPECT_FALSE(dialled);
  EXPECT_TRUE(stderr_lines.size() == 1) << "no fallback notice";
}

// After case folding only "true" and "yes" turn on hnsw; " true" with its space and "on" do not.
// An empty embedding is left out of the settings.
TEST_F(ToolcoreTest, EmbeddedOpenGetsTheSwitches) {
  const struct {
    std::optional<std::string> hnsw, embedding;
    std::string settings;
  } cases[] = {
      {"TRUE", "model-x", R"({"hnsw": true, "embedding": "model-x"})"},
      {"Yes", std::nullopt, R"({"hnsw": true})"},
      {" true", "", "{}"},
      {"on", std::nullopt, "{}"},
      {std::nullopt, "m", R"({"embedding": "m"})"},
  };
  for (const auto& c : cases) {
    // A Runtime is built directly from parts so that each case can see the settings handed to
    // open_store.
    RuntimeParts parts;
    std::vector<Object> seen;
    std::map<std::string, std::optional<std::string>> vars{
        {"VELK_MODE", "embedded"}, {"VELK_HNSW", c.hnsw}, {"VELK_EMBEDDING", c.embedding},
        {"VELK_DATA_DIR", "/d"}};
    parts.env.get = [&](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : it->second;
    };
    parts.env.home = home().string();
    parts.make_collector = [this](const std::string&) { return collector; };
    parts.open_store = [&](const std::string& dir, const Object& settings) {
      EXPECT_EQ(dir, "/d");
      seen.push_back(settings);
      return std::static_pointer_cast<StoreHandle>(store);
    };
    parts.diagnose = [](const std::string&) {};
    Runtime runtime(std::move(parts));
    // The store is opened on the first get_db, and once only.
    runtime.get_db();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(to_json(seen[0]), c.settings);
  }
}

// By default the mode is auto and no daemon module exists. The first get_db falls back and caches
// the embedded handle, so it opens once, and the notice follows the key line.
TEST_F(ToolcoreTest, AutoModeWithoutDaemonModuleFallsBackOnceWithOneNotice) {
  auto first = rt().get_db();
  auto second = rt().get_db();
  EXPECT_EQ(first, store);
  EXPECT_EQ(second, store);
  EXPECT_EQ(opened.size(), 1u);
  ASSERT_EQ(stderr_lines.size(), 2u);
  EXPECT_EQ(stderr_lines[1],
            "[velk-mcp-server] daemon unavailable (No module named 'velk_mcp_server._daemon'); falling "
            "back to embedded single-session mode");
}

// An empty, a mixed-case "Auto" or an unknown mode word all act as auto. A failed rendezvous then
// falls back with daemon_fallback_notice built from the error text.
TEST_F(ToolcoreTest, AnyOtherModeFallsBackWhenTheRendezvousFails) {
  connector = [](const std::string& dir) -> std::shared_ptr<StoreHandle> {
    throw RuntimeError("daemon did not become healthy within 12s at " + dir);
  };
  for (const char* mode : {"", "Auto", "whatever"}) {
    SCOPED_TRACE(mode);
    env["VELK_MODE"] = mode;
    fresh_runtime();
    rt();
    // Clearing stderr after load leaves only the fallback notice to compare.
    stderr_lines.clear();
    EXPECT_EQ(rt().get_db(), store);
    EXPECT_EQ(stderr_lines, std::vector<std::string>{daemon_fallback_notice(
                                "daemon did not become healthy within 12s at " + rt().data_dir())});
  }
}

// A locked store is passed on unchanged: there is no embedded open and no notice.
TEST_F(ToolcoreTest, AStoreHeldByAnotherProcessFailsAutoModeWithoutFallingBack) {
  // The embedded open would meet the same holder: the real cause is told.
  connector = [](const std::string& dir) -> std::shared_ptr<StoreHandle> {
    throw Error("StoreLockedError", "the store " + dir + " is held by process 4242");
  };
  rt();
  stderr_lines.clear();
  try {
    rt().get_db();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "the store " + rt().data_dir() + " is held by process 4242");
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(stderr_lines.empty());
}

TEST_F(ToolcoreTest, RendezvousWithoutAHandleCountsAsFailed) {
  // A rendezvous that returns no handle counts as failed, so it falls back and prints a notice.
  connector = [](const std::string&) { return std::shared_ptr<StoreHandle>(); };
  EXPECT_EQ(rt().get_db(), store);
  EXPECT_EQ(stderr_lines.size(), 2u);
}

// A working proxy is cached; the connector runs once, with the data dir.
TEST_F(ToolcoreTest, DaemonProxyIsUsedWhenTheRendezvousWorks) {
  auto proxy = std::make_shared<FakeStore>();
  std::vector<std::string> dirs;
  connector = [&](const std::string& dir) -> std::shared_ptr<StoreHandle> {
    dirs.push_back(dir);
    return proxy;
  };
  EXPECT_EQ(rt().get_db(), proxy);
  EXPECT_EQ(rt().get_db(), proxy);
  EXPECT_EQ(dirs, std::vector<std::string>{rt().data_dir()});
  EXPECT_TRUE(opened.empty());
}

// In daemon mode the rendezvous error is raised unchanged and nothing is cached, so the next call
// retries and succeeds. No notice is printed and nothing is opened.
TEST_F(ToolcoreTest, DaemonModeRaisesTheRendezvousErrorAndRetriesNextTime) {
  env["VELK_MODE"] = " DAEMON ";
  int attempts = 0;
  connector = [&](const std::string&) -> std::shared_ptr<StoreHandle> {
    if (++attempts == 1) throw Error("TimeoutError", "no daemon");
    return store;
  };
  try {
    rt().get_db();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "TimeoutError");
    EXPECT_EQ(e.message(), "no daemon");
  }
  EXPECT_EQ(stderr_lines.size(), 1u) << "daemon mode prints no notice";
  EXPECT_EQ(rt().get_db(), store);
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(opened.empty());
}

// In daemon mode a missing module is an error, not a fallback.
TEST_F(ToolcoreTest, DaemonModeWithoutDaemonModuleFails) {
  env["VELK_MODE"] = "daemon";
  EXPECT_THROW(
      {
        try {
          rt().get_db();
        } catch (const Error& e) {
          EXPECT_EQ(e.message(), "No module named 'velk_mcp_server._daemon'");
          throw;
        }
      },
      Error);
  EXPECT_TRUE(opened.empty());
}

// A failed embedded open caches nothing, so the second get_db opens again; the counter reaches 2.
TEST_F(ToolcoreTest, FailedEmbeddedOpenCachesNothing) {
  env["VELK_MODE"] = "embedded";
  open_error = Error("StoreLockedError", "store is held by another process");
  EXPECT_THROW(rt().get_db(), Error);
  open_error.reset();
  EXPECT_EQ(rt().get_db(), store);
  EXPECT_EQ(opened.size(), 2u);
}

// Four threads make the first call at once. The 50 ms sleep widens the window in which they
// overlap, yet the connector still runs once and every thread gets the same proxy.
TEST_F(ToolcoreTest, ConcurrentFirstCallsShareOneHandle) {
  std::atomic<int> connects{0};
  auto proxy = std::make_shared<FakeStore>();
  connector = [&](const std::string&) -> std::shared_ptr<StoreHandle> {
    ++connects;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow rendezvous
    return proxy;
  };
  Runtime& runtime = rt();
  std::shared_ptr<StoreHandle> got[4];
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&runtime, &slot] { slot = runtime.get_db(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(connects.load(), 1);
  for (auto& slot : got) EXPECT_EQ(slot, proxy);
}

// --- depth snapshot -------------------------------------------------------

TEST_F(ToolcoreTest, DepthSnapshotReadsThreeCountsInOrder) {
  env["VELK_MODE"] = "embedded";
  // Each provider call reads stats once, in queue order. It keeps three counts in a fixed order,
  // fills a missing tenants with 0 and drops the other keys.
  store->answer("stats", Object{{"tenants", 2}, {"total_events", 120}, {"other", 1}, {"causal_roots", 7}});
  store->answer("stats", Object{{"total_events", 5}, {"causal_roots", 1}});
  rt();  // registers the provider with the collector
  EXPECT_EQ(to_json(collector->depth_provider()), R"({"total_events": 120, "causal_roots": 7, "tenants": 2})");
  EXPECT_EQ(to_json(collector->depth_provider()), R"({"total_events": 5, "causal_roots": 1, "tenants": 0})");
}

// In this real engine run, child is caused by root, so the roots are root and elsewhere. The two
// tenants are the default tenant and "other".
TEST_F(ToolTest, DepthSnapshotReadsTheCountsOfTheRealEngine) {
  real_store = true;
  std::string root = text("remember", {{"content", "root"}, {"output_format", "json"}});
  std::string root_id = parse_json(root).get("event_id")->as_str();
  text("remember", {{"content", "child"}, {"caused_by", List{root_id}}});
  text("remember", {{"content", "elsewhere"}, {"tenant_id", "other"}});
  EXPECT_EQ(to_json(collector->depth_provider()), R"({"total_events": 3, "causal_roots": 2, "tenants": 2})");
}

TEST_F(ToolcoreTest, DepthSnapshotIsEmptyOnAnyFailure) {
  env["VELK_MODE"] = "embedded";
  // A stats reply that is not a mapping, or a failing stats call, gives an empty snapshot rather
  // than an error.
  store->answer("stats", Value("not a mapping"));
  EXPECT_EQ(to_json(rt().depth_snapshot()), "{}");

  store->fail("stats", Error("OSError", "disk"));
  EXPECT_EQ(to_json(rt().depth_snapshot()), "{}");
}

TEST_F(ToolcoreTest, DepthSnapshotWithoutAStoreIsEmpty) {
  // When no store can be had, daemon mode with no module here, the snapshot is empty rather than
  // raised.
  env["VELK_MODE"] = "daemon";
  EXPECT_EQ(to_json(rt().depth_snapshot()), "{}");
}

// --- the frame --------------------------------------------------------------

TEST_F(ToolcoreTest, FrameRecordsSuccessWithMeta) {
  env["VELK_MODE"] = "embedded";
  // The body adds result_count, which is merged after the frame's starting tenant meta and
  // recorded with a latency of at least 0.
  auto reply = run_framed(rt(), ToolFrame{"probe", Value(), Object{{"tenant", "t"}}}, [](ToolCall& call) {
    call.meta.set("result_count", 3);
    return std::optional<std::string>("done");
  });
  EXPECT_EQ(reply, "done");
  const RecordedCall& r = only_record();
  EXPECT_EQ(r.tool, "probe");
  EXPECT_TRUE(r.ok);
  EXPECT_GE(r.latency_ms, 0.0);
  EXPECT_EQ(to_json(r.meta), R"({"tenant": "t", "result_count": 3})");
}

// The frame runs in this order: key check, then the frame's checks, then the store and body. Each
// failure is recorded and its error passed on, and only the third call reaches the body.
TEST_F(ToolcoreTest, FrameRecordsFailuresAndPassesTheErrorOn) {
  env["VELK_MODE"] = "embedded";
  env["VELK_API_KEY"] = "k";
  int bodies = 0, checks = 0;
  auto body = [&](ToolCall&) -> std::optional<std::string> {
    ++bodies;
    throw Error("RateLimitedError", "slow down");
  };
  auto check = [&] {
    ++checks;
    throw ValueError("hours must be 1-8760");
  };
  // Refused key: no checks, no store, recorded as failed.
  EXPECT_THROW(run_framed(rt(), ToolFrame{"probe", Value("K"), Object{{"tenant", "t"}}, check}, body), Error);
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(opened.empty());
  // Failed check: no store.
  EXPECT_THROW(run_framed(rt(), ToolFrame{"probe", Value("k"), std::nullopt, check}, body), Error);
  EXPECT_TRUE(opened.empty());
  // Engine error: passed on unchanged.
  try {
    run_framed(rt(), ToolFrame{"probe", Value("k"), std::nullopt}, body);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "RateLimitedError");
  }
  ASSERT_EQ(collector->calls.size(), 3u);
  for (const RecordedCall& r : collector->calls) EXPECT_FALSE(r.ok);
  EXPECT_EQ(to_json(collector->calls[0].meta), R"({"tenant": "t"})");
  // A frame given no meta records null.
  EXPECT_TRUE(collector->calls[1].meta.is_null()) << "a tool without meta records none";
  EXPECT_EQ(bodies, 1);
}

}  // namespace
}  // namespace velk::testing
