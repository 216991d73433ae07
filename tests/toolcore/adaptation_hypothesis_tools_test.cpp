// The adaptation and hypothesis tools: call forms, reply lines, status
// lines and the pending lists with their short ids and confidence column.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using GateTools = ToolTest;

// An empty tenant_id falls back to the default tenant "acme". The proposal text goes to the store
// even though it is not JSON. The whole number 1 is sent as the float 1.0. scope and
// evidence_event_ids get their defaults, "workspace" and null.
TEST_F(GateTools, ProposeAndDecideSendTheirArgumentsUnchanged) {
  store->answer("propose_adaptation", "p1");
  EXPECT_EQ(text("propose_adaptation", {{"proposal_json", "not json"}, {"confidence", 1}, {"tenant_id", ""}}),
            "Adaptation proposed: p1");
  // The store receives every parameter by keyword, in this order, including the defaults the
  // caller left out.
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"tenant_id": "acme", "proposal_json": "not json", "scope": "workspace", "evidence_event_ids": null, )"
            R"("confidence": 1.0})");
  // The call record's meta carries only the tenant, not the proposal or the confidence.
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme"})");

  store->answer("record_hitl_decision", "d1");
  // The reply repeats the decision and operator after the id the store returned. rationale goes to
  // the store as null when it is not given.
  EXPECT_EQ(text("record_hitl_decision", {{"proposal_id", "p1"}, {"decision", "approved"}, {"operator", "ops-lead"}}),
            "Decision recorded: d1 (decision=approved, operator=ops-lead)");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"proposal_id": "p1", "decision": "approved", "operator": "ops-lead", "rationale": null})");
  // A store failure turns into a thrown Error. The call is still recorded with ok false and the
  // decision in its meta.
  store->fail("record_hitl_decision", ValueError("refused"));
  EXPECT_THROW(call("record_hitl_decision", {{"proposal_id", "p1"}, {"decision", "pending_approval"}, {"operator", "o"}}),
               Error);
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"decision": "pending_approval"})");
  EXPECT_FALSE(collector->calls.back().ok);
  // A confidence given as the text "0.9" is refused before anything is recorded. That is why the
  // count below stays at the three earlier calls.
  EXPECT_THROW(call("propose_adaptation", {{"proposal_json", "{}"}, {"confidence", "0.9"}}), Error);
  EXPECT_EQ(collector->calls.size(), 3u);
}

// confidence 2 is sent as 2.0, and the deadline 12.9 loses its fraction and becomes 12.
// expected_outcome_json defaults to "{}".
TEST_F(GateTools, WriteAndResolveHypotheses) {
  store->answer("write_hypothesis", "h1");
  EXPECT_EQ(text("write_hypothesis", {{"prediction", "p"}, {"confidence", 2}, {"resolution_deadline_packed", 12.9}}),
            "Hypothesis written: h1");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"tenant_id": "acme", "prediction": "p", "expected_outcome_json": "{}", "scope": "workspace", )"
            R"("resolution_deadline_packed": 12, "confidence": 2.0})");
  store->answer("resolve_hypothesis", "r1");
  EXPECT_EQ(text("resolve_hypothesis", {{"hypothesis_id", "h1"}, {"outcome_id", "o1"}, {"status", "validated"}}),
            "Resolution written: r1 (status=validated)");
  // resolve_hypothesis passes its three values positionally, not by keyword.
  EXPECT_EQ(to_json(last_store_call().args), R"(["h1", "o1", "validated"])");
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"status": "validated"})");

  // The runtime is rebuilt so that the newly set key applies to the calls after it.
  env["VELK_API_KEY"] = "k";
  fresh_runtime();
  // A call without the required key fails. It is recorded under the default tenant even though
  // tenant_id was empty, and the store count stays at 2, so the store was never reached.
  EXPECT_THROW(call("write_hypothesis", {{"prediction", "p"}, {"tenant_id", ""}}), Error);
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"tenant": "acme"})");
  EXPECT_EQ(store->calls.size(), 2u);
}

// "found" is read by truthiness. false, null and a missing key give NOT_FOUND, while 1 counts as
// found. A found answer with no status shows UNKNOWN, one with a null status shows NONE, and any
// other status is upper-cased, non-ASCII letters included.
TEST_F(GateTools, StatusLines) {
  const struct {
    Value answer;
    const char* adaptation;
    const char* hypothesis;
  } cases[] = {
      {Object{{"found", false}}, "Adaptation Status: NOT_FOUND (x1)", "Hypothesis Status: NOT_FOUND (x1)"},
      {Object{{"found", Value()}, {"status", "approved"}}, "Adaptation Status: NOT_FOUND (x1)",
       "Hypothesis Status: NOT_FOUND (x1)"},
      {Object{}, "Adaptation Status: NOT_FOUND (x1)", "Hypothesis Status: NOT_FOUND (x1)"},
      {Object{{"found", true}, {"status", "pending_approval"}}, "Adaptation Status: PENDING_APPROVAL (x1)",
       "Hypothesis Status: PENDING_APPROVAL (x1)"},
      {Object{{"found", 1}}, "Adaptation Status: UNKNOWN (x1)", "Hypothesis Status: UNKNOWN (x1)"},
      {Object{{"found", true}, {"status", Value()}}, "Adaptation Status: NONE (x1)", "Hypothesis Status: NONE (x1)"},
      {Object{{"found", true}, {"status", "gro\xC3\x9F"}}, "Adaptation Status: GROSS (x1)",
       "Hypothesis Status: GROSS (x1)"},
  };
  // Both status tools get the same scripted answer in each case, so each case checks that the two
  // format it alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json(c.answer));
    store->answer("adaptation_decision_status", c.answer);
    store->answer("hypothesis_status", c.answer);
    EXPECT_EQ(text("adaptation_decision_status", {{"proposal_id", "x1"}}), c.adaptation);
    EXPECT_EQ(text("hypothesis_status", {{"hypothesis_id", "x1"}}), c.hypothesis);
  }
  // Status lookups pass the id positionally and record no meta.
  EXPECT_EQ(to_json(last_store_call().args), R"(["x1"])");
  EXPECT_TRUE(collector->calls.back().meta.is_null());
  // An answer that is not an object fails the call instead of producing a status line.
  store->answer("hypothesis_status", "found");
  EXPECT_THROW(call("hypothesis_status", {{"hypothesis_id", "x1"}}), Error);
}

TEST_F(GateTools, PendingAdaptationRows) {
  // An empty list gives the "(none)" line, and a limit of 2.9 is sent as 2.
  store->answer("list_pending_adaptations", List{});
  EXPECT_EQ(text("list_pending_adaptations", {{"limit", 2.9}}), "Pending Adaptations (acme): (none)");
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"tenant_id": "acme", "limit": 2})");
  // The header count is the number of rows, here 5. The event id is cut to eight characters,
  // counting characters and not bytes: the two-byte lead character plus seven letters make the
  // eight. A missing id leaves an empty column. Confidence shows two decimals: 0.857 gives 0.86,
  // 0.125 gives 0.12, -0.001 gives -0.00, and null gives "--". A missing, empty or non-text kind
  // shows "(unknown kind)". A kind containing a line feed is printed as is and splits its row.
  store->answer("list_pending_adaptations",
                List{Object{{"event_id", "abcdefghijkl"}, {"confidence", 0.857}, {"proposal_kind", "recall_weights"}},
                     Object{{"confidence", 0}, {"proposal_kind", ""}},
                     Object{{"event_id", "\xC3\xA9" "bcdefghij"}, {"confidence", Value()}, {"proposal_kind", "a\nb"}},
                     Object{{"event_id", "p"}, {"confidence", 0.125}},
                     Object{{"event_id", "q"}, {"confidence", -0.001}, {"proposal_kind", 0}}});
  EXPECT_EQ(text("list_pending_adaptations", {{"tenant_id", "t"}, {"limit", -5}}),
            "Pending Adaptations (t): 5\n"
            "  abcdefgh  conf=0.86  kind=recall_weights\n"
            "    conf=0.00  kind=(unknown kind)\n"
            "  \xC3\xA9" "bcdefgh  conf=--  kind=a\nb\n"
            "  p  conf=0.12  kind=(unknown kind)\n"
            "  q  conf=-0.00  kind=(unknown kind)");
  // A negative limit reaches the store unchanged, not clamped.
  EXPECT_EQ(last_store_call().kwargs.find("limit")->as_int(), -5);
  // A tenant_id given explicitly replaces the default both in the header and in the recorded meta.
  EXPECT_EQ(to_json(collector->calls.back().meta), R"({"tenant": "t"})");
}

TEST_F(GateTools, PendingHypothesisRows) {
  store->answer("list_pending_hypotheses", List{});
  EXPECT_EQ(text("list_pending_hypotheses", {}), "Pending Hypotheses (acme): (none)");
  // With no limit given, the store is asked for up to 10000 rows.
  EXPECT_EQ(last_store_call().kwargs.find("limit")->as_int(), 10000);
  // 2^56 + 12345 = 72057594037940281 is above 2^53, so it would change if it passed through a
  // double. Printing it exactly shows the deadline stays an integer.
  const int64_t odd = (int64_t{1} << 56) + 12345;
  store->answer("list_pending_hypotheses",
                List{Object{{"event_id", "abcdefghijkl"}, {"confidence", 0.456}, {"resolution_deadline_packed", 42},
                            {"prediction", "ship by Friday"}},
                     Object{{"event_id", Value()}, {"resolution_deadline_packed", odd}, {"prediction", ""}},
                     Object{{"confidence", 1}, {"prediction", "two\nlines"}},
                     Object{{"event_id", "r"}, {"confidence", 0.135}, {"prediction", Value()}}});
  // A null event id prints as "None", while a missing one leaves the column empty. The value 0.135
  // rounds up to 0.14 (its binary value is slightly above 0.135), whereas 0.125 rounded down
  // above. A missing deadline shows "--", and an empty or null prediction shows "(no prediction
  // text)".
  EXPECT_EQ(text("list_pending_hypotheses", {}),
            "Pending Hypotheses (acme): 4\n"
            "  abcdefgh  conf=0.46  deadline=42  ship by Friday\n"
            "  None  conf=--  deadline=72057594037940281  (no prediction text)\n"
            "    conf=1.00  deadline=--  two\nlines\n"
            "  r  conf=0.14  deadline=--  (no prediction text)");
}

// The answer must be a list of objects whose confidence is a number. A plain string, a list
// holding a number, and a text confidence each fail the call and are recorded as failed.
TEST_F(GateTools, MalformedPendingAnswersFailTheCall) {
  const Value answers[] = {Value("rows"), Value(List{1}), Value(List{Object{{"confidence", "high"}}})};
  for (const Value& answer : answers) {
    store->answer("list_pending_hypotheses", answer);
    EXPECT_THROW(call("list_pending_hypotheses", {}), Error);
    EXPECT_FALSE(collector->calls.back().ok);
  }
}

}  // namespace
}  // namespace velk::testing
