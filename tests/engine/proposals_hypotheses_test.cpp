// Adaptation proposals with their one human decision, and hypotheses with
// resolution and expiry: states, refusals and the pending lists.
#include <gtest/gtest.h>

#include "engine/ids_and_clock.h"
#include "governance_test_support.h"

namespace velk::testing {
namespace {

// Fixture that gives each test a fresh store in its own temporary directory. Its helpers turn the
// engine's keyword calls into short proposal, decision and status steps.
class Proposals : public ::testing::Test {
 protected:
  // Sends every argument as a keyword and passes a null confidence when the caller gives none.
  // Returns the new proposal's id as text.
  std::string propose(const std::string& tenant, const std::string& proposal, Value confidence = Value()) {
    return db.call("propose_adaptation", {},
                   {{"tenant_id", tenant}, {"proposal_json", proposal}, {"confidence", confidence}})
        .as_str();
  }
  // Every decision carries the same rationale. The operator defaults to "ops-lead", which the
  // tests later expect back as the status's operator and the decision record's actor. Returns the
  // decision's id.
  std::string decide(const std::string& id, const std::string& decision, const std::string& op = "ops-lead") {
    return db.call("record_hitl_decision", {},
                   {{"proposal_id", id}, {"decision", decision}, {"operator", op}, {"rationale", "looks right"}})
        .as_str();
  }
  // Takes the proposal id as a positional argument. For an unknown id the object holds found false
  // instead of raising (see the end of the refusals test).
  Object status(const std::string& id) { return db.call("adaptation_decision_status", {id}).as_object(); }

  // dir must stay declared above db. Members are built in declaration order, so the directory
  // exists before the store opens at its path, and the store is destroyed before the directory
  // goes.
  TempDir dir;
  OndrelDB db{dir.path()};
};

TEST_F(Proposals, DecidedOnceThenRefused) {
  std::string id = propose("t", R"({"kind": "recall_weights", "recency": 0.2})", 0.8);
  EXPECT_EQ(status(id).find("status")->as_str(), "pending_approval");
  EXPECT_EQ(status(id).find("proposal_kind")->as_str(), "recall_weights");
  std::string decision = decide(id, "approved");
  Object s = status(id);
  EXPECT_EQ(s.find("status")->as_str(), "approved");
  EXPECT_EQ(s.find("decision_id")->as_str(), decision);
  EXPECT_EQ(s.find("operator")->as_str(), "ops-lead");
  // A second decision is refused even from another operator with the opposite verdict. The message
  // names the first operator and the first decision's id.
  EXPECT_EQ(error_of([&] { decide(id, "rejected", "someone-else"); }),
            "ValueError: proposal " + id + " was already approved by ops-lead (decision " + decision +
                "); a proposal is decided once");
  // A decision-shaped record written afterwards by hand changes nothing.
  db.call("write", {}, {{"tenant_id", "t"}, {"tags", List{"velk:adaptation-decision"}}, {"caused_by", List{id}},
                        {"payload", R"({"kind": "adaptation_decision", "decision": "rejected", "operator": "m"})"}});
  EXPECT_EQ(status(id).find("status")->as_str(), "approved");
  // The decision is an ordinary record of the tenant: its actor is the operator, and its caused_by
  // lists only the proposal id.
  Value record = db.call("get_scoped", {decision, "t"});
  EXPECT_EQ(record.get("actor")->as_str(), "ops-lead");
  EXPECT_EQ(to_json(*record.get("caused_by")), "[\"" + id + "\"]");
}

TEST_F(Proposals, RefusalsNameWhatIsWrong) {
  std::string id = propose("t", "{}");
  // Each case pairs a call with the start of the error it must raise. Only that prefix is
  // compared, so messages ending in a parser detail or a generated id still match.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { decide(id, "pending_approval"); }, "ValueError: decision must be 'approved' or 'rejected', got 'pending_approval'"},
      {[&] { decide(id, "approved", "  "); }, "ValueError: operator must name the person who decides"},
      {[&] { decide("ghost", "approved"); }, "KeyError: no adaptation proposal with id 'ghost'"},
      {[&] { decide(remember(db, "t", "plain"), "approved"); }, "KeyError: no adaptation proposal with id '"},
      {[&] { propose("t", "[1]"); }, "ValueError: proposal_json must be a JSON object, got list"},
      {[&] { propose("t", "{"); }, "ValueError: proposal_json is not valid JSON: "},
      {[&] { propose("t", "{}", 1.5); }, "ValueError: confidence must lie between 0.0 and 1.0, got 1.5"},
      {[&] {
         db.call("propose_adaptation", {}, {{"tenant_id", "t"}, {"proposal_json", "{}"}, {"evidence_event_ids", List{"x"}}});
       },
       "ValueError: evidence_event_ids names 'x', which is no live memory of this tenant"},
  };
  for (const auto& [fn, error] : cases) {
    // Puts the expected message into any failure output, so a failing case can be told apart from
    // the rest of the table.
    SCOPED_TRACE(error);
    EXPECT_EQ(error_of(fn).substr(0, error.size()), error);
  }
  EXPECT_EQ(to_json(Value(status("ghost"))), R"({"found": false, "proposal_id": "ghost"})");
}

TEST_F(Proposals, PendingQueueIsPerTenantOldestFirst) {
  std::string a = propose("t", R"({"kind": "pins"})", 0.5);
  std::string b = propose("t", R"({"kind": 7})");
  std::string c = propose("t", "{}");
  // A proposal of tenant u must never appear in tenant t's queue.
  propose("u", "{}");
  // A decision by id alone lands in the proposal's own tenant.
  std::string d = decide(b, "rejected");
  EXPECT_FALSE(db.call("get_scoped", {d, "t"}).is_null());
  // b was decided, so only a and c remain, in the order they were proposed.
  List rows = db.call("list_pending_adaptations", {}, {{"tenant_id", "t"}}).as_list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get("event_id")->as_str(), a);
  EXPECT_EQ(rows[0].get("proposal_kind")->as_str(), "pins");
  EXPECT_EQ(rows[1].get("event_id")->as_str(), c);
  // A proposal with no kind and no confidence reports null for both fields rather than leaving
  // them out.
  EXPECT_TRUE(rows[1].get("proposal_kind")->is_null());
  EXPECT_TRUE(rows[1].get("confidence")->is_null());
  EXPECT_EQ(db.call("list_pending_adaptations", {}, {{"tenant_id", "t"}, {"limit", 1}}).as_list().size(), 1u);
  // A limit of 0 gives an empty list; it does not mean "no limit".
  EXPECT_EQ(db.call("list_pending_adaptations", {}, {{"tenant_id", "t"}, {"limit", 0}}).as_list().size(), 0u);
}

// Reuses the Proposals fixture's store and adds hypothesis wrappers.
class Hypotheses : public Proposals {
 protected:
  // The deadline is a packed time built with hlc_pack. Like confidence, it is null when not given.
  std::string write(const std::string& prediction, Value deadline = Value(), Value confidence = Value()) {
    return db.call("write_hypothesis", {},
                   {{"tenant_id", "t"}, {"prediction", prediction}, {"resolution_deadline_packed", deadline},
                    {"confidence", confidence}})
        .as_str();
  }
  // Passes the hypothesis id, outcome id and status positionally, and returns the id of the
  // resolution record.
  std::string resolve(const std::string& h, const std::string& o, const std::string& status) {
    return db.call("resolve_hypothesis", {h, o, status}).as_str();
  }
  std::string state(const std::string& h) { return db.call("hypothesis_status", {h}).get("status")->as_str(); }
};

TEST_F(Hypotheses, ResolvedOnceAgainstAnOutcomeOfTheSameTenant) {
  const int64_t later = hlc_pack(wall_clock_ms() + 3600000, 7);
  std::string h = write("deploy passes", later, 0.7);
  std::string outcome = remember(db, "t", "deploy passed");
  // The same text written under tenant u serves as an outcome from the wrong tenant.
  std::string foreign = remember(db, "u", "deploy passed");
  EXPECT_EQ(state(h), "pending");
  EXPECT_EQ(db.call("hypothesis_status", {h}).get("resolution_deadline_packed")->as_int(), later);
  EXPECT_EQ(error_of([&] { resolve(h, outcome, "pending"); }),
            "ValueError: status must be 'validated' or 'invalidated', got 'pending'");
  EXPECT_EQ(error_of([&] { resolve(h, foreign, "validated"); }),
            "ValueError: outcome_id names '" + foreign + "', which is no live record of the hypothesis's tenant");
  // A hypothesis cannot be its own outcome. Only the prefix is checked because the message embeds
  // the id.
  EXPECT_EQ(error_of([&] { resolve(h, h, "validated"); }).substr(0, 30), "ValueError: outcome_id names '");
  EXPECT_EQ(error_of([&] { resolve("ghost", outcome, "validated"); }), "KeyError: no hypothesis with id 'ghost'");
  std::string r = resolve(h, outcome, "validated");
  EXPECT_EQ(state(h), "validated");
  EXPECT_EQ(db.call("hypothesis_status", {h}).get("outcome_id")->as_str(), outcome);
  // A second resolution is refused. The message names the first status and the first resolution's
  // id.
  EXPECT_EQ(error_of([&] { resolve(h, outcome, "invalidated"); }),
            "ValueError: hypothesis " + h + " was already resolved as validated (resolution " + r + ")");
  EXPECT_FALSE(db.call("hypothesis_status", {"ghost"}).get("found")->as_bool());
}

TEST_F(Hypotheses, ExpireOncePastTheirDeadline) {
  // The deadline is one second in the past, so the hypothesis reads expired as soon as it is
  // written.
  const int64_t past = hlc_pack(wall_clock_ms() - 1000, 0);
  std::string h = write("was due", past);
  std::string outcome = remember(db, "t", "it happened");
  EXPECT_EQ(state(h), "expired");
  EXPECT_EQ(error_of([&] { resolve(h, outcome, "validated"); }),
            "ValueError: hypothesis " + h + " expired unresolved at its deadline " + std::to_string(past) +
                "; an expired hypothesis is not resolved");
  // Expired hypotheses leave the pending list along with resolved ones.
  EXPECT_TRUE(db.call("list_pending_hypotheses", {}, {{"tenant_id", "t"}}).as_list().empty());
}

TEST_F(Hypotheses, PendingListRunsSoonestDeadlineFirst) {
  const int64_t now = wall_clock_ms();
  std::string open = write("no deadline");
  std::string late = write("late", hlc_pack(now + 7200000, 0));
  std::string soon = write("soon", hlc_pack(now + 3600000, 1), 0.4);
  std::string done = write("done");
  resolve(done, remember(db, "t", "outcome"), "invalidated");
  List rows = db.call("list_pending_hypotheses", {}, {{"tenant_id", "t"}}).as_list();
  std::vector<std::string> order;
  for (const Value& row : rows) order.push_back(row.get("prediction")->as_str());
  // Soonest deadline comes first. "no deadline" sorts after every dated one, and the resolved
  // "done" drops out.
  EXPECT_EQ(order, (std::vector<std::string>{"soon", "late", "no deadline"}));
  EXPECT_EQ(rows[0].get("resolution_deadline_packed")->as_int(), hlc_pack(now + 3600000, 1));
  EXPECT_EQ(db.call("list_pending_hypotheses", {}, {{"tenant_id", "t"}, {"limit", 1}}).as_list().size(), 1u);
  EXPECT_EQ(error_of([&] {
              db.call("write_hypothesis", {}, {{"tenant_id", "t"}, {"prediction", "p"}, {"expected_outcome_json", "{x"}});
            }).substr(0, 52),
            "ValueError: expected_outcome_json is not valid JSON:");
  // Twenty nines exceed the int64 maximum of about 9.22e18, so the value is refused with the range
  // message.
  EXPECT_EQ(error_of([&] { db.call("write_hypothesis", {}, {{"tenant_id", "t"}, {"prediction", "p"},
                                                            {"resolution_deadline_packed", BigInt{"99999999999999999999"}}}); }),
            "ValueError: resolution_deadline_packed lies outside the signed 64-bit range");
}

}  // namespace
}  // namespace velk::testing
