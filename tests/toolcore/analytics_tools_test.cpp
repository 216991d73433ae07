// analytics and landscape as the host calls them.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "analytics/mcp_analytics.h"
#include "toolcore/toolcore_fixture.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

// A collector whose snapshot the test decides.
class SnapshotCollector : public FakeCollector {
 public:
  // Returns whatever the test stored in snap, so the report can be checked against fixed figures
  // instead of live ones.
  Value snapshot() override { return snap; }
  Value snap = Object{};
};

class AnalyticsToolsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Assigned after the base SetUp, so the analytics tools read the scripted snapshot from here
    // on.
    collector = snapshots;
  }

  std::string run_tool(const std::string& name, const Object& kwargs) {
    for (const ToolSpec& tool : analytics_tools(rt()))
      if (tool.name == name) return tool.run(bind(tool.signature, {}, kwargs)).value_or("<none>");
    ADD_FAILURE() << "no tool " << name;
    return "";
  }

  // A collector of this process's own kind, its figures as in a real server;
  // the install id file stays inside the test's directory.
  std::unique_ptr<McpAnalytics> real_collector() {
    // The variable is set only around the constructor and removed right after, so later tests in
    // the same process do not see it.
    setenv("VELK_INSTALL_ID_FILE", (home() / "install_id").c_str(), 1);
    auto analytics = std::make_unique<McpAnalytics>((home() / "usage.jsonl").string(), 3600.0);
    unsetenv("VELK_INSTALL_ID_FILE");
    return analytics;
  }

  std::shared_ptr<SnapshotCollector> snapshots = std::make_shared<SnapshotCollector>();
};

const char kReportHead[] =
    "VELK MCP Usage Analytics\n"
    "==================================================\n";

// Worked figures: 1 error in 6 calls gives 16.67%. The sorted latencies 5, 8, 12, 20, 30, 40 have
// a P50 of (12+20)/2 = 16.0. P99 interpolates at index 0.99*5 = 4.95, giving 30 + 0.95*10 = 39.5.
// For recall, index 1.98 gives 39.8; for remember, 8 + 0.99*4 = 11.96 prints as 12.0. Two of three
// recalls returned results, so the hit rate is 66.7%. The average top score uses only the recalls
// that had one: (0.82+0.64)/2 = 0.73. Average results are 8/3 = 2.7. 1500 tokens served equals one
// 1500-token file read. 100 tokens were written, giving 1500/100 = 15.0x.
TEST_F(AnalyticsToolsTest, AnalyticsReportOfTheWorkedExample) {
  auto analytics = real_collector();
  analytics->record_call("remember", 12.0, true, Object{{"payload_tokens", 40}});
  analytics->record_call("remember", 8.0, true, Object{{"payload_tokens", 60}});
  analytics->record_call("recall", 20.0, true,
                         Object{{"result_count", 5}, {"tokens", 1000}, {"top_score", 0.82}});
  analytics->record_call("recall", 30.0, true, Object{{"result_count", 0}});
  analytics->record_call("recall", 40.0, true, Object{{"result_count", 3}, {"tokens", 500}, {"top_score", 0.64}});
  analytics->record_call("list_skills", 5.0, false);
  Value snap = analytics->snapshot();
  // The ids and the clock are this run's; the example's stand in for them.
  snap.as_object().set("session_id", "3f2a9c1e-7d4b-4c55-9a0e-1b2c3d4e5f60");
  snap.as_object().set("install_id", "9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e");
  snap.as_object().set("session_duration_s", 120.4);
  snap.as_object().set("calls_per_minute", 3.0);
  snapshots->snap = snap;

  EXPECT_EQ(run_tool("analytics", {}),
            std::string(kReportHead) +
                "Session:            3f2a9c1e...\n"
                "Install:            9b8c7d6e5f4a (anonymous)\n"
                "Duration:           120.4s\n"
                "Calls/min:          3.0\n"
                "Total Calls:        6\n"
                "Error Rate:         16.67%\n"
                "All-Tool P50:       16.0ms\n"
                "All-Tool P99:       39.5ms\n"
                "\n"
                "Recall Precision:\n"
                "--------------------------------------------------\n"
                "  Hit Rate:         66.7% (2/3 returned results)\n"
                "  Avg Top Score:    0.73 (composite similarity \u2014 1.0 = perfect match)\n"
                "  Avg Results:      2.7 per recall\n"
                "\n"
                "Memory ROI:\n"
                "--------------------------------------------------\n"
                "  Tokens Served:    1,500 (context from memory, not file re-reads)\n"
                "  File Reads Saved: ~1.0 (at ~1500 tokens/file read)\n"
                "  Memories Written: 2 (100 tokens invested)\n"
                "  Write-to-Read:    15.0x (tokens recalled per token written)\n"
                "\n"
                "Per-Tool Breakdown:\n"
                "--------------------------------------------------\n"
                "  remember             2 calls  avg=10.0ms  p50=10.0ms  p99=12.0ms  err=0\n"
                "                   memories_written=2\n"
                "  recall               3 calls  avg=30.0ms  p50=30.0ms  p99=39.8ms  err=0\n"
                "                   tokens_served=1500  total_results=8  hits=2\n"
                "  list_skills          1 calls  avg=5.0ms  p50=5.0ms  p99=5.0ms  err=1");
}

// A snapshot with no calls still yields all 26 fixed lines. Only the per-tool part is empty, so
// the report ends on its dash rule.
TEST_F(AnalyticsToolsTest, AnalyticsOfAQuietProcessIsTheFixedLinesOnly) {
  auto analytics = real_collector();
  snapshots->snap = analytics->snapshot();
  const std::string text = run_tool("analytics", {});
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 26u) << text;
  // The session id is cut to 8 characters plus "...", and the install id to 12.
  EXPECT_EQ(lines[2], "Session:            " + analytics->session_id().substr(0, 8) + "...");
  EXPECT_EQ(lines[3], "Install:            " + analytics->install_id().substr(0, 12) + " (anonymous)");
  // The duration depends on timing, so only its label is checked.
  EXPECT_EQ(lines[4].substr(0, 20), "Duration:           ");
  std::string rest;
  for (size_t i = 5; i < lines.size(); ++i) rest += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  EXPECT_EQ(rest,
            "Calls/min:          0.0\n"
            "Total Calls:        0\n"
            "Error Rate:         0.0%\n"
            "All-Tool P50:       0.0ms\n"
            "All-Tool P99:       0.0ms\n"
            "\n"
            "Recall Precision:\n"
            "--------------------------------------------------\n"
            "  Hit Rate:         0.0% (0/0 returned results)\n"
            "  Avg Top Score:    0.0 (composite similarity \u2014 1.0 = perfect match)\n"
            "  Avg Results:      0.0 per recall\n"
            "\n"
            "Memory ROI:\n"
            "--------------------------------------------------\n"
            "  Tokens Served:    0 (context from memory, not file re-reads)\n"
            "  File Reads Saved: ~0.0 (at ~1500 tokens/file read)\n"
            "  Memories Written: 0 (0 tokens invested)\n"
            "  Write-to-Read:    0.0x (tokens recalled per token written)\n"
            "\n"
            "Per-Tool Breakdown:\n"
            "--------------------------------------------------");
  EXPECT_EQ(text.back(), '-');
}

// A 24-character tool name and a six-digit call count are not cut. The row widens and keeps two
// spaces between the columns.
TEST_F(AnalyticsToolsTest, AnalyticsWidthsGrowForLongNamesAndCounts) {
  snapshots->snap = Object{
      {"tools", Object{{"recall_consistency_check",
                        Object{{"calls", 123456}, {"errors", 2}, {"avg_latency_ms", 1.5},
                               {"p50_latency_ms", 1.0}, {"p99_latency_ms", 9.0}, {"max_latency_ms", 12.0}}},
                       {"recall_skill", Object{{"calls", 1}, {"errors", 0}, {"avg_latency_ms", 2.0},
                                               {"p50_latency_ms", 2.0}, {"p99_latency_ms", 2.0},
                                               {"tokens_served", 12}, {"total_results", 1}}}}}};
  const std::string text = run_tool("analytics", {});
  EXPECT_NE(text.find("\n  recall_consistency_check  123456 calls  avg=1.5ms  p50=1.0ms  p99=9.0ms  err=2\n"),
            std::string::npos)
      << text;
  // A record without its hit count shows 0; lines of a missing snapshot figure show 0.
  EXPECT_NE(text.find("\n" + std::string(19, ' ') + "tokens_served=12  total_results=1  hits=0"), std::string::npos)
      << text;
  // A snapshot without install_id shows "unknown". A missing hit figure prints as a plain 0%,
  // unlike the 0.0% of an empty real snapshot.
  EXPECT_NE(text.find("\nInstall:            unknown (anonymous)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  Hit Rate:         0% (0/0 returned results)\n"), std::string::npos) << text;
}

// Neither a successful nor a refused analytics call is recorded, and the store is never opened. A
// wrong key is still refused, with a ValueError.
TEST_F(AnalyticsToolsTest, AnalyticsIsNeverRecordedAndChecksTheKey) {
  env["VELK_API_KEY"] = "secret";
  run_tool("analytics", {{"api_key", "secret"}});
  run_tool("analytics", {{"api_key", "secret"}});
  try {
    run_tool("analytics", {{"api_key", "wrong"}});
    ADD_FAILURE() << "a wrong key was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "ValueError");
  }
  EXPECT_TRUE(collector->calls.empty());
  EXPECT_TRUE(opened.empty()) << "analytics opened the store";
}

const std::string kReadyTail =
    "\nOpen it to see your store as a 3D causal field \u2014 writes enter on the left, flow through the VELK "
    "spine, and surface on the right as recall. Rendered live from tenant '";

// An empty tenant falls back to the default. Each run reads stats and then introspect for that
// tenant, and records a single successful call with no meta.
TEST_F(AnalyticsToolsTest, LandscapeWritesThePageAndNamesIt) {
  store->answer("introspect", Object{{"total_records", 7}, {"tag_frequency", List{Object{{"tag", "build"}}}}});
  struct Case {
    Object args;
    std::string tenant;
  } cases[] = {
      {Object{{"open_browser", false}}, "acme"},
      {Object{{"open_browser", false}, {"tenant", ""}}, "acme"},
      {Object{{"open_browser", false}, {"tenant", "beta"}}, "beta"},
  };
  // Every case writes the same page path under VELK_DATA_DIR, so the file checked after the loop
  // holds the last case's output.
  const std::string page = (fs::path(env["VELK_DATA_DIR"]) / "landscape.html").string();
  for (const Case& c : cases) {
    // Cleared per case so that ops() and only_record() see just this case's calls.
    store->calls.clear();
    collector->calls.clear();
    EXPECT_EQ(run_tool("landscape", c.args),
              "Your memory landscape is ready: " + page + kReadyTail + c.tenant +
                  "' (counts + tags only, never memory content).");
    EXPECT_EQ(store->ops(), (std::vector<std::string>{"stats", "introspect"}));
    EXPECT_EQ(last_store_call().args, List{c.tenant});
    const RecordedCall& record = only_record();
    EXPECT_EQ(record.tool, "landscape");
    EXPECT_TRUE(record.ok);
    EXPECT_TRUE(record.meta.is_null()) << "recorded without meta";
  }
  std::ifstream in(page);
  std::stringstream html;
  html << in.rdbuf();
  // The page carries the tag names from introspect.
  EXPECT_NE(html.str().find("\"name\": \"build\""), std::string::npos);
}

// A leading tilde in the data directory expands to home(), and no directory literally named "~" is
// created.
TEST_F(AnalyticsToolsTest, LandscapeWritesThePageInTheStoresDirectoryWhenItStartsWithATilde) {
  env["VELK_DATA_DIR"] = "~/vd";
  const std::string page = (home() / "vd" / "landscape.html").string();
  EXPECT_EQ(run_tool("landscape", {{"open_browser", false}}),
            "Your memory landscape is ready: " + page + kReadyTail + "acme' (counts + tags only, never memory content).");
  EXPECT_TRUE(fs::exists(page));
  EXPECT_FALSE(fs::exists("~"));
}

// A wrong key stops the tool before the store is touched and before any page is written. The call
// is still recorded as failed.
TEST_F(AnalyticsToolsTest, LandscapeWithAWrongKeyTouchesNothing) {
  env["VELK_API_KEY"] = "secret";
  EXPECT_THROW(run_tool("landscape", {{"api_key", "wrong"}}), Error);
  EXPECT_TRUE(store->calls.empty());
  EXPECT_FALSE(only_record().ok);
  EXPECT_FALSE(fs::exists(fs::path(env["VELK_DATA_DIR"]) / "landscape.html"));
}

// VELK_DATA_DIR lies under a plain file, so its directory cannot be created. The tool throws
// OSError instead of reporting a written page, and records the failure.
TEST_F(AnalyticsToolsTest, LandscapeThatCannotWriteIsARecordedFailure) {
  std::ofstream(home() / "plain-file") << "x";
  env["VELK_DATA_DIR"] = (home() / "plain-file" / "data").string();
  try {
    run_tool("landscape", {{"open_browser", false}});
    ADD_FAILURE() << "the page was reported written";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "OSError");
  }
  EXPECT_FALSE(only_record().ok);
}

// The browser: a fake xdg-open first on PATH tells what it was given.
class LandscapeBrowserTest : public AnalyticsToolsTest {
 protected:
  // PATH is reduced to the test's bin directory, so the fake xdg-open is the only one found. The
  // original PATH is kept for TearDown to restore.
  void SetUp() override {
    AnalyticsToolsTest::SetUp();
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(home() / "bin");
    setenv("PATH", (home() / "bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    AnalyticsToolsTest::TearDown();
  }
  // The script writes its arguments one per line to url.tmp, then moves that file to url. A reader
  // therefore never sees a half-written file. mv is named by full path because PATH holds only the
  // test's bin directory.
  void fake_opener(int status) {
    const fs::path script = home() / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (home() / "url.tmp").string() << "\n/usr/bin/mv "
                          << (home() / "url.tmp").string() << " " << (home() / "url").string() << "\nexit "
                          << status << "\n";
    // The script must be executable for the tool to run it.
    fs::permissions(script, fs::perms::owner_all);
  }
  // Polls for up to ten seconds because the opener may finish after the tool has replied. Returns
  // the first argument line, or "" if the file never appears.
  std::string opened_url() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(home() / "url") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(home() / "url");
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  std::string saved_path_;
};

// Without open_browser the page is opened. In the file URL the space becomes %20 and "#" becomes
// %23. The reply keeps the plain, unencoded path.
TEST_F(LandscapeBrowserTest, OpensThePercentEncodedFileUrl) {
  env["VELK_DATA_DIR"] = (home() / "my data #1").string();
  fake_opener(0);
  const std::string reply = run_tool("landscape", {});
  EXPECT_EQ(opened_url(), "file://" + (home() / "my%20data%20%231" / "landscape.html").string());
  EXPECT_EQ(reply.substr(0, reply.find('\n')),
            "Your memory landscape is ready: " + (home() / "my data #1" / "landscape.html").string());
}

// An opener that exits with 1 still ran, as its written URL shows. Removing it entirely leaves the
// reply identical, and both calls are recorded as successes.
TEST_F(LandscapeBrowserTest, ABrowserThatFailsOrIsMissingChangesNothing) {
  fake_opener(1);
  const std::string with_failing = run_tool("landscape", {});
  EXPECT_FALSE(opened_url().empty());
  fs::remove(home() / "bin" / "xdg-open");
  EXPECT_EQ(run_tool("landscape", {}), with_failing);
  ASSERT_EQ(collector->calls.size(), 2u);
  EXPECT_TRUE(collector->calls[0].ok);
  EXPECT_TRUE(collector->calls[1].ok);
}

}  // namespace
}  // namespace velk::testing
