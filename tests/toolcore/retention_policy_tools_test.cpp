// adaptive_retention, cognitive_context and check_policy: which operation
// is called with what, the JSON reply and the policy report's exact lines.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using RetentionPolicyTools = ToolTest;

// Without new_state the tool assesses, sending only event_id, tenant and policy_json; evidence,
// actor and idempotency_key are dropped. Any new_state, even an empty one, makes it a transition
// sent without policy_json. The meta flag records which path was taken.
TEST_F(RetentionPolicyTools, RetentionAssessesUnlessAStateIsNamed) {
  store->answer("assess_salience", "assessed");
  store->answer("transition_retention", "moved");
  EXPECT_EQ(text("adaptive_retention", {{"event_id", "e"}, {"evidence", List{"x"}}, {"actor", "me"},
                                        {"idempotency_key", "k"}, {"policy_json", "{}"}}),
            "assessed");
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"event_id": "e", "tenant_id": "acme", "policy_json": "{}"})");
  EXPECT_EQ(text("adaptive_retention", {{"event_id", "e"}, {"new_state", ""}, {"policy_json", "{}"}}), "moved");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"event_id": "e", "tenant_id": "acme", "new_state": "", "evidence": [], "actor": "agent", )"
            R"("idempotency_key": null})");
  ASSERT_EQ(collector->calls.size(), 2u);
  EXPECT_EQ(to_json(collector->calls[0].meta), R"({"transition": false})");
  EXPECT_EQ(to_json(collector->calls[1].meta), R"({"transition": true})");
}

// Meta is set before the key check, so each refused call keeps it in the failed record, and the
// store is never called.
TEST_F(RetentionPolicyTools, RefusedKeysKeepTheirMeta) {
  env["VELK_API_KEY"] = "k";
  EXPECT_THROW(call("adaptive_retention", {{"event_id", "e"}, {"new_state", "cold"}}), Error);
  EXPECT_THROW(call("check_policy", {{"tenant_id", ""}}), Error);
  ASSERT_EQ(collector->calls.size(), 2u);
  EXPECT_EQ(to_json(collector->calls[0].meta), R"({"transition": true})");
  EXPECT_EQ(to_json(collector->calls[1].meta), R"({"tenant": "acme"})");
  EXPECT_FALSE(collector->calls[1].ok);
  EXPECT_TRUE(store->calls.empty());
}

// The first engine text is passed raw as bundle_json, then both texts are parsed and joined. 1e2
// becomes 100.0, the big integer stays exact, non-ASCII is escaped, and the text "null" becomes
// null.
TEST_F(RetentionPolicyTools, CognitiveContextJoinsBothEngineTextsAsOneJsonObject) {
  store->answer("assemble_executive_context", "{ \"items\" : [1e2, 12345678901234567890123],\n \"q\": \"\xC3\xA9\" }");
  store->answer("assess_metamemory", "null");
  EXPECT_EQ(text("cognitive_context", {{"query", "q"}, {"trace_id", "tr"}}),
            R"({"context": {"items": [100.0, 12345678901234567890123], "q": "\u00e9"}, "metamemory": null})");
  ASSERT_EQ(store->calls.size(), 2u);
  EXPECT_EQ(to_json(store->calls[0].kwargs),
            R"({"query": "q", "tenant_id": "acme", "goal_event_id": null, "trace_id": "tr", "policy_json": null})");
  EXPECT_EQ(store->calls[1].kwargs.find("bundle_json")->as_str(),
            "{ \"items\" : [1e2, 12345678901234567890123],\n \"q\": \"\xC3\xA9\" }");
  EXPECT_TRUE(only_record().meta.is_null());
}

// Parsing waits until both calls are done, so invalid context text still reaches assess_metamemory
// before the tool fails.
TEST_F(RetentionPolicyTools, CognitiveContextParsesOnlyAfterBothCalls) {
  store->answer("assemble_executive_context", "not json");
  store->answer("assess_metamemory", "{}");
  EXPECT_THROW(call("cognitive_context", {{"query", "q"}}), Error);
  EXPECT_EQ(store->ops(), (std::vector<std::string>{"assemble_executive_context", "assess_metamemory"}));
  EXPECT_FALSE(only_record().ok);
}

// The decision is upper-cased with full Unicode case mapping, so one character can become two. An
// absent decision shows as UNKNOWN and a null one as NONE. Latency defaults to 0 and is printed as
// given. Empty lists, empty strings and a 0 message leave their lines out.
TEST_F(RetentionPolicyTools, PolicyReportLinesAndLabels) {
  const struct {
    Value answer;
    const char* report;
  } cases[] = {
      {Object{}, "Policy Check (UNKNOWN):\n  Tenant:           acme\n  Latency:          0 \xCE\xBCs"},
      {Object{{"decision", "block"},
              {"latency_us", 12.5},
              {"policies_applied", List{"RiskCap", "KillSwitch"}},
              {"violated_rule", "KillSwitch"},
              {"message", "stop"}},
       "Policy Check (BLOCK):\n  Tenant:           acme\n  Latency:          12.5 \xCE\xBCs\n"
       "  Policies applied: RiskCap, KillSwitch\n  Violated rule:    KillSwitch\n  Message:          stop"},
      {Object{{"decision", Value()}, {"latency_us", 3.0}, {"policies_applied", List{}}, {"violated_rule", ""},
              {"message", 0}},
       "Policy Check (NONE):\n  Tenant:           acme\n  Latency:          3.0 \xCE\xBCs"},
      {Object{{"decision", "stra\xC3\x9F" "e"}, {"latency_us", true}},
       "Policy Check (STRASSE):\n  Tenant:           acme\n  Latency:          True \xCE\xBCs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json(c.answer));
    store->answer("check_policy", c.answer);
    EXPECT_EQ(text("check_policy", {{"tenant_id", ""}}), c.report);
  }
  // A non-string in policies_applied breaks the join, and a reply that is not an object also
  // fails.
  store->answer("check_policy", Object{{"policies_applied", List{"a", 1}}});
  EXPECT_THROW(call("check_policy", {}), Error);
  store->answer("check_policy", "allow");
  EXPECT_THROW(call("check_policy", {}), Error);
  EXPECT_FALSE(collector->calls.back().ok);
}

// Each argument is converted: risk_score to float; the cent and count values to int, truncated
// toward zero so 99.9 gives 99 and -7.9 gives -7; true gives 1. The unset parameters take the
// defaults shown.
TEST_F(RetentionPolicyTools, PolicyArgumentsAreConvertedThenSentInOrder) {
  store->answer("check_policy", Object{});
  text("check_policy", {{"tenant_id", "t"}, {"risk_score", 1}, {"est_cost_cents", 99.9}, {"open_position_count", -7.9},
                        {"cumulative_spend_cents", true}});
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"tenant_id": "t", "payload_json": "{}", "risk_score": 1.0, "est_cost_cents": 99, )"
            R"("capabilities": null, "scope": "workspace", "mode": "manual", "current_regime": null, )"
            R"("open_position_count": -7, "kill_switch_signals_json": null, "cumulative_spend_cents": 1})");
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"tenant": "t"})");
  // A null count and a string score are refused before the frame, so only the first call was
  // recorded.
  EXPECT_THROW(call("check_policy", {{"open_position_count", Value()}}), Error);
  EXPECT_THROW(call("check_policy", {{"risk_score", "0.5"}}), Error);
  EXPECT_EQ(collector->calls.size(), 1u);
}

}  // namespace
}  // namespace velk::testing
