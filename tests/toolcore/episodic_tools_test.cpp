// episodic_recall, consolidate_replay and recall_feedback: call forms,
// conversions and what is recorded.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using EpisodicTools = ToolTest;

TEST_F(EpisodicTools, EpisodicRecallPassesArgumentsAndRecordsNoMeta) {
  store->answer("recall_epistemic", "episode text");
  // The fractional top_k 2.9 reaches the engine as 2, and the empty tenant_id is replaced by acme.
  // Unset subject and kind go as null, and budget_tokens defaults to 4000.
  EXPECT_EQ(text("episodic_recall", {{"cue", "c"}, {"top_k", 2.9}, {"tenant_id", ""}}), "episode text");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"cue": "c", "tenant_id": "acme", "subject": null, "kind": null, "top_k": 2, "budget_tokens": 4000})");
  // The record is expected to carry no meta at all (null), unlike search or remember, which record
  // a tenant.
  EXPECT_EQ(only_record().tool, "episodic_recall");
  EXPECT_TRUE(only_record().meta.is_null());
}

TEST_F(EpisodicTools, EngineRepliesPassUnchangedOrFailTheCall) {
  // A null engine reply comes back from call as nullopt. It still counts as a successful call in
  // the collector.
  store->answer("recall_epistemic", Value());
  EXPECT_EQ(call("episodic_recall", {{"cue", "c"}}), std::nullopt);
  // A reply that is neither text nor null fails the call with Error, and the collector marks that
  // second call not ok.
  store->answer("recall_epistemic", 42);
  EXPECT_THROW(call("episodic_recall", {{"cue", "c"}}), Error);
  ASSERT_EQ(collector->calls.size(), 2u);
  EXPECT_TRUE(collector->calls[0].ok);
  EXPECT_FALSE(collector->calls[1].ok);
}

TEST_F(EpisodicTools, WrongTypesAreRefusedBeforeTheFrame) {
  // A null cue, a top_k given as text "3", and a null used_event_ids each throw Error before the
  // tool frame runs.
  EXPECT_THROW(call("episodic_recall", {{"cue", Value()}}), Error);
  EXPECT_THROW(call("episodic_recall", {{"cue", "c"}, {"top_k", "3"}}), Error);
  EXPECT_THROW(call("recall_feedback", {{"query", "q"}, {"used_event_ids", Value()}}), Error);
  // The collector being empty shows these type checks leave no record at all.
  EXPECT_TRUE(collector->calls.empty());
}

TEST_F(EpisodicTools, ConsolidateReplayPlansByDefault) {
  store->answer("select_replay_candidates", "plan");
  // An empty kwargs object means execute is left out, which selects the planning operation.
  EXPECT_EQ(text("consolidate_replay", {}), "plan");
  const StoreCall& c = last_store_call();
  EXPECT_EQ(c.op, "select_replay_candidates");
  // The planning call carries no actor or idempotency_key. Numeric defaults are 16 candidates, 2
  // per subject, min_score 0.1 and scan_limit 50000.
  EXPECT_EQ(to_json(c.kwargs),
            R"({"tenant_id": "acme", "max_candidates": 16, "max_per_subject": 2, "min_score": 0.1, "scan_limit": 50000})");
  EXPECT_EQ(to_json(only_record().meta), R"({"execute": false})");
}

TEST_F(EpisodicTools, ConsolidateReplayTakesExecuteByItsTruthValue) {
  // Each case pairs an execute value with the engine operation it should pick. 0, "" and null are
  // false. 1, true and the non-empty string "false" are true.
  const struct {
    Value execute;
    const char* op;
  } cases[] = {{0, "select_replay_candidates"},        {"", "select_replay_candidates"},
               {Value(), "select_replay_candidates"},  {1, "run_replay_cycle"},
               {"false", "run_replay_cycle"},          {true, "run_replay_cycle"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json(c.execute));
    // Clearing the collector each round lets only_record see just this iteration's call.
    collector->calls.clear();
    text("consolidate_replay", {{"execute", c.execute}, {"min_score", 1}});
    EXPECT_EQ(last_store_call().op, c.op);
    // The recorded meta turns execute into a plain bool that agrees with the chosen operation.
    EXPECT_EQ(to_json(only_record().meta), std::string(R"({"execute": )") +
                                               (std::string(c.op) == "run_replay_cycle" ? "true" : "false") + "}");
  }
  // These are the kwargs of the last case (true), so they show the run_replay_cycle form. It adds
  // actor velk-mcp and a null idempotency_key, and the integer min_score 1 arrives as 1.0.
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"tenant_id": "acme", "actor": "velk-mcp", "idempotency_key": null, "max_candidates": 16, )"
            R"("max_per_subject": 2, "min_score": 1.0, "scan_limit": 50000})");
}

TEST_F(EpisodicTools, RecallFeedbackSendsAListForUnused) {
  store->answer("recall_feedback", "ok");
  // An empty used list is allowed. Without unused_event_ids the engine still gets an empty list,
  // and the integer quality_signal 1 becomes 1.0.
  EXPECT_EQ(text("recall_feedback", {{"query", "q"}, {"used_event_ids", List{}}, {"quality_signal", 1}}), "ok");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"tenant_id": "acme", "query": "q", "used_event_ids": [], "unused_event_ids": [], )"
            R"("quality_signal": 1.0})");
  text("recall_feedback", {{"query", "q"}, {"used_event_ids", List{"a"}}, {"unused_event_ids", List{"b"}},
                           {"quality_signal", 5.0}, {"tenant_id", "t"}});
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"tenant_id": "t", "query": "q", "used_event_ids": ["a"], "unused_event_ids": ["b"], )"
            R"("quality_signal": 5.0})");
  // The meta names the tenant actually used, here t rather than the default acme.
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"tenant": "t"})");
}

TEST_F(EpisodicTools, RecallFeedbackRefusedByTheKeyKeepsItsTenant) {
  // Setting an API key in the environment makes the call fail the key check.
  env["VELK_API_KEY"] = "k";
  EXPECT_THROW(call("recall_feedback", {{"query", "q"}, {"used_event_ids", List{}}}), Error);
  // Even when refused, the record keeps the resolved default tenant in its meta, and no engine
  // call is made.
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme"})");
  EXPECT_TRUE(store->calls.empty());
}

}  // namespace
}  // namespace velk::testing
