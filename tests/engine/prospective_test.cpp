// Intentions: registration, the state machine, eligibility at a moment and
// in a context, idempotency, and the records they leave in the log.
#include <gtest/gtest.h>

#include "governance_test_support.h"

namespace velk::testing {
namespace {

constexpr int64_t kT = int64_t{1700000000000} << 16;  // a present-day packed time, above 2^53

// Same fixture shape as the other tests: dir is declared before db, so the directory exists when
// the store opens at its path.
class Intentions : public ::testing::Test {
 protected:
  // Copies extra keyword arguments over the defaults, so a test can add evidence or an idempotency
  // key, or override a default. Returns intention_id from the reply.
  std::string add(const std::string& intention, Object extra = {}) {
    Object kwargs{{"tenant_id", "t"}, {"intention_json", intention}};
    for (const auto& [k, v] : extra) kwargs.set(k, v);
    return json_call(db, "register_prospective", kwargs).get("intention_id")->as_str();
  }
  // Merges extra arguments the same way, but returns the whole reply so tests can read state,
  // from_state, transition_id and replayed.
  Value move(const std::string& id, const std::string& state, Object extra = {}) {
    Object kwargs{{"intention_id", id}, {"tenant_id", "t"}, {"new_state", state}};
    for (const auto& [k, v] : extra) kwargs.set(k, v);
    return json_call(db, "transition_prospective", kwargs);
  }
  // Keeps only each intention's description, in reply order. A null context means no context
  // event.
  std::vector<std::string> due(int64_t now, Value context = Value(), int64_t limit = 100) {
    Value reply = json_call(db, "list_eligible_prospective",
                            {{"tenant_id", "t"}, {"now_packed", now}, {"context_event_id", context}, {"limit", limit}});
    std::vector<std::string> out;
    for (const Value& row : reply.get("intentions")->as_list()) out.push_back(row.get("description")->as_str());
    return out;
  }

  TempDir dir;
  OndrelDB db{dir.path()};
};

TEST_F(Intentions, RegisterAnswersWithTheIdAndExactPackedBounds) {
  // kT + 1 and kT + 65537 differ by exactly 65536, one step above the low 16 bits. Both lie far
  // above 2^53, so they survive only if carried as exact integers.
  Value reply = json_call(db, "register_prospective",
                          {{"tenant_id", "t"}, {"intention_json", intention_text("x", kT + 1, kT + 65537)}});
  EXPECT_EQ(reply.get("state")->as_str(), "pending");
  EXPECT_EQ(reply.get("not_before_packed")->as_int(), kT + 1);
  EXPECT_EQ(reply.get("expires_at_packed")->as_int(), kT + 65537);
  Value record = db.call("get_scoped", {*reply.get("intention_id"), "t"});
  EXPECT_EQ(to_json(*record.get("tags")), R"(["velk:intention"])");
  EXPECT_EQ(parse_json(record.get("payload")->as_str()).get("kind")->as_str(), "prospective_intention");
}

TEST_F(Intentions, MalformedIntentionsAreRefusedBeforeAnythingIsStored) {
  const std::pair<std::string, std::string> cases[] = {
      {"{", "ValueError: intention_json is not valid JSON: "},
      {"[]", "ValueError: intention_json must be a JSON object, got list"},
      {R"({"description": 1, "action": {}})", "ValueError: intention_json: description must be a text"},
      {R"({"description": "d", "action": []})", "ValueError: intention_json: action must be an object"},
      {R"({"description": "d", "action": {}, "cue": {"not_before": 5}})",
       "ValueError: intention_json: cue.not_before must be null or"},
      {intention_text("d", kT + 5, kT + 5), "ValueError: intention_json: cue.expires_at lies at or before"},
      {std::string(600, '[') + std::string(600, ']'), "ValueError: intention_json is not valid JSON: "},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(error_of([&] { add(text); }).substr(0, error.size()), error);
  }
  EXPECT_EQ(error_of([&] { add(intention_text("d"), {{"evidence", List{"nope"}}}); }),
            "ValueError: evidence names 'nope', which is no live memory of this tenant");
  // No refused case left a record behind.
  EXPECT_EQ(db.call("query", {"t"}).as_list().size(), 0u);
}

TEST_F(Intentions, StateMachineAllowsItsMovesAndNamesTheAllowedOnesOtherwise) {
  std::string done = add(intention_text("done"));
  EXPECT_EQ(to_json(*move(done, "claimed").get("from_state")), R"("pending")");
  EXPECT_EQ(move(done, "completed").get("state")->as_str(), "completed");
  EXPECT_EQ(error_of([&] { move(done, "claimed"); }),
            "ValueError: intention " + done + " is completed, a final state; it accepts no transition");

  std::string open = add(intention_text("open"));
  // A pending intention must be claimed before it can complete. The message lists the moves
  // allowed from pending.
  EXPECT_EQ(error_of([&] { move(open, "completed"); }),
            "ValueError: intention " + open +
                " is pending; it cannot move to completed (allowed: claimed, cancelled, expired)");
  EXPECT_EQ(error_of([&] { move(open, ""); }),
            "ValueError: unknown intention state '' (states: pending, claimed, completed, cancelled, expired)");
  move(open, "claimed");
  EXPECT_EQ(error_of([&] { move(open, "pending"); }),
            "ValueError: intention " + open +
                " is claimed; it cannot move to pending (allowed: completed, cancelled, expired)");
  EXPECT_EQ(move(open, "cancelled").get("state")->as_str(), "cancelled");

  // An expiry of 1 << 16 is long past, so the new intention already reads expired and accepts no
  // move.
  std::string late = add(intention_text("late", Value(), int64_t{1} << 16));  // expired long ago
  EXPECT_EQ(error_of([&] { move(late, "claimed"); }),
            "ValueError: intention " + late + " is expired, a final state; it accepts no transition");
  EXPECT_EQ(error_of([&] { move("missing", "claimed"); }), "KeyError: no intention with id 'missing' in tenant 't'");
  // The id exists only in tenant t, so moving it under u reports it as unknown there.
  EXPECT_EQ(error_of([&] { db.call("transition_prospective", {}, {{"intention_id", done}, {"tenant_id", "u"},
                                                                   {"new_state", "claimed"}}); }),
            "KeyError: no intention with id '" + done + "' in tenant 'u'");
}

TEST_F(Intentions, EligibilityFollowsBoundsStateAndContextTags) {
  std::string ctx = remember(db, "t", "standup", {"deploy", "prod"});
  std::string other = remember(db, "t", "lunch", {"food"});
  add(intention_text("always"));
  add(intention_text("window", kT + 10, kT + 20));
  add(intention_text("all", Value(), Value(), {"deploy", "prod"}));
  add(intention_text("any", Value(), Value(), {}, {"food", "prod"}));
  add(intention_text("needs-missing", Value(), Value(), {"deploy", "staging"}));
  // A plain record that carries the intention tag must not be listed as an intention.
  remember(db, "t", "only borrows the tag", {"velk:intention"});
  std::string claimed = add(intention_text("claimed"));
  move(claimed, "claimed");

  // Window bounds: due at kT + 10 and kT + 19 but not at kT + 20, so not_before counts as inside
  // and expires_at as outside. ctx holds deploy and prod, enough for "all" and "any"; other holds
  // only food, which "any" accepts. "needs-missing" and the claimed intention are never due.
  const struct {
    int64_t now;
    Value context;
    std::vector<std::string> due;
  } cases[] = {
      {kT, Value(), {"always"}},
      {kT + 10, Value(), {"always", "window"}},
      {kT + 19, Value(), {"always", "window"}},
      {kT + 20, Value(), {"always"}},
      {kT, ctx, {"always", "all", "any"}},
      {kT, other, {"always", "any"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.now - kT) + " " + to_json(c.context));
    EXPECT_EQ(due(c.now, c.context), c.due);
  }
  // A limit of 2 keeps the first two in the listed order.
  EXPECT_EQ(due(kT + 10, ctx, 2), (std::vector<std::string>{"always", "window"}));
  EXPECT_TRUE(due(kT, Value(), 0).empty());
  // A negative limit also yields nothing rather than an error.
  EXPECT_TRUE(due(kT, Value(), -5).empty());
  // Listing claims nothing: the same intentions are due again.
  EXPECT_EQ(due(kT, ctx), (std::vector<std::string>{"always", "all", "any"}));
  EXPECT_EQ(error_of([&] { due(kT, "nope"); }),
            "ValueError: context_event_id names 'nope', which is no live memory of this tenant");
}

TEST_F(Intentions, IdempotencyKeysReturnTheFirstAnswer) {
  std::string first = add(intention_text("x"), {{"idempotency_key", "k1"}});
  // The same key with the same intention replays the first registration and marks the reply
  // replayed.
  Value again = json_call(db, "register_prospective",
                          {{"tenant_id", "t"}, {"intention_json", intention_text("x")}, {"idempotency_key", "k1"}});
  EXPECT_EQ(again.get("intention_id")->as_str(), first);
  EXPECT_TRUE(again.get("replayed")->as_bool());
  // The same key with a different description conflicts.
  EXPECT_EQ(error_of([&] { add(intention_text("y"), {{"idempotency_key", "k1"}}); }).substr(0, 24),
            "IdempotencyConflictError");

  Value claim = move(first, "claimed", {{"idempotency_key", "k2"}});
  Value repeat = move(first, "claimed", {{"idempotency_key", "k2"}});
  EXPECT_EQ(repeat.get("transition_id")->as_str(), claim.get("transition_id")->as_str());
  EXPECT_TRUE(repeat.get("replayed")->as_bool());
  EXPECT_EQ(error_of([&] { move(first, "completed", {{"idempotency_key", "k2"}}); }).substr(0, 24),
            "IdempotencyConflictError");
  remember(db, "t", "plain", {}, {}, Value());
  // Key k1 stays taken by the registration, so a transition cannot reuse it.
  EXPECT_EQ(error_of([&] { move(first, "completed", {{"idempotency_key", "k1"}}); }).substr(0, 24),
            "IdempotencyConflictError");
}

TEST_F(Intentions, TransitionsAreRecordsOfTheLogLinkedToTheirIntention) {
  std::string evidence = remember(db, "t", "ticket closed");
  std::string id = add(intention_text("x"));
  std::string transition = move(id, "claimed", {{"evidence", List{evidence}}, {"actor", "bot"}})
                               .get("transition_id")
                               ->as_str();
  Value record = db.call("get_scoped", {transition, "t"});
  // caused_by lists the intention first, then the evidence.
  EXPECT_EQ(to_json(*record.get("caused_by")), "[\"" + id + "\", \"" + evidence + "\"]");
  EXPECT_EQ(record.get("actor")->as_str(), "bot");
  // Forgetting the transition puts the intention back where it was.
  db.call("soft_delete", {transition});
  // With its claim soft-deleted, x is pending and due again.
  EXPECT_EQ(due(kT), (std::vector<std::string>{"x"}));
  // Another tenant never sees it.
  Value other = json_call(db, "list_eligible_prospective", {{"tenant_id", "u"}, {"now_packed", kT}});
  EXPECT_EQ(other.get("count")->as_int(), 0);
}

}  // namespace
}  // namespace velk::testing
