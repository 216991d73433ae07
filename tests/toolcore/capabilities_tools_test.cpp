// The capabilities brief: its 22 lines, the beacon's truth in lines 13 and
// 14, the tenant binding and the store's counts.
#include "text_lines.h"
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using test_support::lines_of;

using CapabilitiesTool = ToolcoreTest;

// Under VELK_MODE embedded with the collector's telemetry as set up, this is the full 22-line
// brief. It has no tenant binding, and stats reports 120 events and 7 causal roots.
const char kBrief[] =
    "OndrelDB (VELK) \u2014 connected. Durable causal memory for this agent:\n"
    "\n"
    "\u2022 Causal lineage \u2014 memories carry caused_by; walk it with trace_cause\n"
    "  (backward/forward) to see why a decision was reached.\n"
    "\u2022 Durable recall across sessions \u2014 ranked by a composite of similarity,\n"
    "  recency, causal proximity, importance, and tag overlap.\n"
    "\u2022 Reusable skills \u2014 save_skill / recall_skill capture repeatable procedures.\n"
    "\u2022 Glass-box & portable \u2014 export your memory to a human-readable,\n"
    "  git-diffable tree organized by causal root (caused_by shown inline);\n"
    "  verify_rebuildable proves the index is derived and the store is the truth.\n"
    "\u2022 Local & single-owner \u2014 memory lives on this machine; it is not a\n"
    "  networked, multi-agent, policy-enforced, or isolated system.\n"
    "\u2022 Telemetry is ON by default \u2014 anonymous, counts-only usage beacon;\n"
    "  no memory content ever. Opt out with VELK_TELEMETRY=off.\n"
    "\n"
    "Tools: remember, recall, resume, get_memory, search, list_recent,\n"
    "  forget, trace_cause, export, verify_rebuildable, reembed,\n"
    "  save_skill, recall_skill, list_skills, summarize, stats.\n"
    "\n"
    "Active tenant (which brain): default  \u00b7  bound via default (no binding configured)\n"
    "\n"
    "Usage: events 120  \u00b7  lineages 7";

TEST_F(CapabilitiesTool, BriefWithTelemetrySending) {
  env["VELK_MODE"] = "embedded";
  // total_events and causal_roots fill the usage line, while tenants is not shown. stats is the
  // only store operation.
  store->answer("stats", Object{{"total_events", 120}, {"causal_roots", 7}, {"tenants", 2}});
  EXPECT_EQ(text("capabilities", {}), kBrief);
  EXPECT_EQ(store->ops(), (std::vector<std::string>{"stats"}));
  const RecordedCall& rec = only_record();
  EXPECT_EQ(rec.tool, "capabilities");
  EXPECT_TRUE(rec.ok);
  EXPECT_TRUE(rec.meta.is_null());
}

TEST_F(CapabilitiesTool, TelemetryLinesTellWhatThisProcessSends) {
  env["VELK_MODE"] = "embedded";
  const struct {
    TelemetryState state;
    const char* line13;
    const char* line14;
  } cases[] = {
      {TelemetryState::OptedOut, "\u2022 Telemetry is OFF \u2014 turned off by VELK_TELEMETRY; this process",
       "  sends no usage beacon at all."},
      {TelemetryState::NoEndpoint, "\u2022 Telemetry is OFF \u2014 no endpoint configured, so this process",
       "  sends no usage beacon at all."},
      {TelemetryState::Unavailable, "\u2022 Telemetry is OFF \u2014 the usage beacon could not start, so this",
       "  process sends nothing. Opt out for good with VELK_TELEMETRY=off."},
  };
  // Indices 12 and 13 are the two telemetry lines, and index 21 is the usage line, which varies
  // because no stats answer is scripted here. After overwriting those three, the rest must match
  // the sending brief exactly.
  const auto sending = lines_of(kBrief);
  for (const auto& c : cases) {
    collector->telemetry = c.state;
    auto lines = lines_of(text("capabilities", {}));
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[12], c.line13);
    EXPECT_EQ(lines[13], c.line14);
    lines[12] = sending[12];
    lines[13] = sending[13];
    lines[21] = sending[21];
    EXPECT_EQ(lines, sending);
  }
}

TEST_F(CapabilitiesTool, TenantBindingAndCountsAsGiven) {
  env["VELK_MODE"] = "embedded";
  // A tenant from VELK_TENANT_ID, non-ASCII included, is shown with that variable named as its
  // binding.
  env["VELK_TENANT_ID"] = "team-\u00e9";
  const struct {
    Value counts;
    const char* line22;
  } cases[] = {
      {Object{{"total_events", 0}, {"causal_roots", 0}}, "Usage: events 0  \u00b7  lineages 0"},
      {Object{{"tenants", 1}}, "Usage: events None  \u00b7  lineages None"},
      {Object{{"total_events", nullptr}, {"causal_roots", 5}}, "Usage: events None  \u00b7  lineages 5"},
      {Value(), "Usage: events None  \u00b7  lineages None"},
  };
  for (const auto& c : cases) {
    store->answer("stats", c.counts);
    auto lines = lines_of(text("capabilities", {}));
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[19], "Active tenant (which brain): team-\u00e9  \u00b7  bound via VELK_TENANT_ID env");
    EXPECT_EQ(lines[21], c.line22);
  }
}

TEST_F(CapabilitiesTool, FailuresAreRecordedAndPassedOn) {
  env["VELK_MODE"] = "embedded";
  env["VELK_API_KEY"] = "secret";
  // The wrong key fails before stats is asked. A store error after a correct key is passed on, and
  // both failures are recorded.
  EXPECT_THROW(call("capabilities", {{"api_key", "wrong"}}), Error);
  EXPECT_TRUE(store->calls.empty());
  store->fail("stats", Error("OSError", "disk gone"));
  EXPECT_THROW(call("capabilities", {{"api_key", "secret"}}), Error);
  ASSERT_EQ(collector->calls.size(), 2u);
  EXPECT_FALSE(collector->calls[0].ok);
  EXPECT_FALSE(collector->calls[1].ok);
}

}  // namespace
}  // namespace velk::testing
