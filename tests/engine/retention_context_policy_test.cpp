// Retention assessment and evidenced changes, gated context with its
// metamemory assessment, and policy verdicts with defaults and policy.json.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <unistd.h>

#include "governance_test_support.h"

namespace velk::testing {
namespace {

// Tests retention assessment and evidenced state changes, context bundles gated for a query
// together with their metamemory assessment, and policy verdicts, by calling the store's named
// calls with keyword arguments and comparing fields or whole error texts. Retention wraps
// assess_salience and transition_retention for tenant "t"; GatedContext inherits its store and
// adds assemble_executive_context and assess_metamemory. Policy keeps a store of its own and
// writes policy.json into the store's directory, where check_policy looks for it; with no file
// there, verdicts come from the defaults. Each test gets a fresh TempDir, so no test sees
// another's records or policy file.
class Retention : public ::testing::Test {
 protected:
  // A null policy leaves the default thresholds; a string is parsed by the call as a JSON object
  // of overrides, as the tests below pass it.
  Value assess(const std::string& id, Value policy = Value()) {
    return json_call(db, "assess_salience", {{"event_id", id}, {"tenant_id", "t"}, {"policy_json", policy}});
  }
  // The entries of `extra` are set after the four required keys, so a caller can add fields such
  // as "actor".
  Value change(const std::string& id, const std::string& state, List evidence, Object extra = {}) {
    Object kwargs{{"event_id", id}, {"tenant_id", "t"}, {"new_state", state}, {"evidence", std::move(evidence)}};
    for (const auto& [k, v] : extra) kwargs.set(k, v);
    return json_call(db, "transition_retention", kwargs);
  }

  // Declared before db so it is built first: members are built in declaration order, and db opens
  // its store in dir.path().
  TempDir dir;
  OndrelDB db{dir.path()};
};

TEST_F(Retention, AssessmentExplainsItsSignalsAndSuggestsAState) {
  // Importance 0.1, and the follow-up names it as its cause, so the assessment sees one causal
  // descendant.
  std::string plain = remember(db, "t", "note", {}, {}, 0.1);
  remember(db, "t", "follow-up", {}, List{plain});
  Value a = assess(plain);
  EXPECT_EQ(a.get("state")->as_str(), "active");
  EXPECT_EQ(a.get("evidence")->get("descendants")->as_int(), 1);
  EXPECT_DOUBLE_EQ(a.get("signals")->get("causal_descendants")->as_double(), 0.5);
  EXPECT_DOUBLE_EQ(a.get("signals")->get("recency")->as_double(), 1.0);
  // 0.4 * 0.1 + 0.25 * 1 + 0.2 * 0.5
  EXPECT_DOUBLE_EQ(a.get("salience")->as_double(), 0.39);
  EXPECT_EQ(a.get("suggested_state")->as_str(), "active");
  // Salience 0.39 is under cold_below 0.5, so the suggestion drops from active to cold.
  EXPECT_EQ(assess(plain, R"({"cold_below": 0.5})").get("suggested_state")->as_str(), "cold");
  // 0.39 is under both thresholds, and the suggestion is archived rather than cold.
  EXPECT_EQ(assess(plain, R"({"cold_below": 0.6, "archive_below": 0.45})").get("suggested_state")->as_str(),
            "archived");
  EXPECT_NE(a.get("explanation")->as_str().find("1 causal descendants: salience 0.39, suggests active"),
            std::string::npos);

  std::string pinned = remember(db, "t", "keep", {"pinned"});
  // Thresholds of 1 sit above any salience this test produces, yet the pinned record is still
  // suggested active.
  EXPECT_EQ(assess(pinned, R"({"cold_below": 1, "archive_below": 1})").get("suggested_state")->as_str(), "active");
  EXPECT_EQ(error_of([&] { assess(plain, R"({"cold": 1})"); }),
            "ValueError: policy_json: unknown key 'cold' (known: half_life_days, cold_below, archive_below)");
  // Only the 43-character fixed prefix is compared; the parser's own detail follows it.
  EXPECT_EQ(error_of([&] { assess(plain, "{"); }).substr(0, 43), "ValueError: policy_json is not valid JSON: ");
  // The same id asked about under tenant "u" is not found, because lookups are scoped to the
  // tenant.
  EXPECT_EQ(error_of([&] { json_call(db, "assess_salience", {{"event_id", plain}, {"tenant_id", "u"}}); }),
            "KeyError: no memory with event id '" + plain + "' in tenant 'u'");
}

TEST_F(Retention, ChangesNeedEvidenceAndAreRecordedWithTheirActor) {
  std::string memory = remember(db, "t", "old design notes");
  std::string why = remember(db, "t", "design replaced");
  // An empty evidence list is refused before the state name or the record is looked at.
  EXPECT_EQ(error_of([&] { change(memory, "cold", {}); }),
            "ValueError: a retention change needs evidence: name at least one event id that supports it");
  EXPECT_EQ(error_of([&] { change(memory, "frozen", List{why}); }),
            "ValueError: unknown retention state 'frozen' (states: active, cold, archived)");
  EXPECT_EQ(error_of([&] { change(memory, "cold", List{"ghost"}); }),
            "ValueError: evidence names 'ghost', which is no live memory of this tenant");
  // Moving a memory to the state it already holds is an error, not a no-op.
  EXPECT_EQ(error_of([&] { change(memory, "active", List{why}); }),
            "ValueError: memory " + memory + " is already active");

  Value moved = change(memory, "archived", List{why}, {{"actor", "curator"}});
  EXPECT_EQ(moved.get("from_state")->as_str(), "active");
  // The change is itself a record; its change_id is fetched in tenant "t" to read the actor and
  // causes stored on it.
  Value record = db.call("get_scoped", {*moved.get("change_id"), "t"});
  EXPECT_EQ(record.get("actor")->as_str(), "curator");
  // The changed memory comes first in caused_by, then each evidence id in the order given.
  EXPECT_EQ(to_json(*record.get("caused_by")), "[\"" + memory + "\", \"" + why + "\"]");
  EXPECT_EQ(assess(memory).get("state")->as_str(), "archived");
  // Governance records are no causal descendants of the memory.
  EXPECT_EQ(assess(memory).get("evidence")->get("descendants")->as_int(), 0);
  // Archived memories stay in recall.
  EXPECT_EQ(recall(db, "t", "design notes").at(0).get("event_id")->as_str(), memory);
  // A memory can move back from archived to active with the same evidence.
  EXPECT_EQ(change(memory, "active", List{why}).get("from_state")->as_str(), "archived");
}

TEST_F(Retention, PinnedMemoriesStayActive) {
  // It carries no "pinned" tag; importance 0.97 alone is enough for the store to treat it as
  // pinned, as the error expected below shows.
  std::string pinned = remember(db, "t", "core fact", {}, {}, 0.97);
  std::string why = remember(db, "t", "why");
  EXPECT_EQ(error_of([&] { change(pinned, "cold", List{why}); }),
            "ValueError: memory " + pinned + " is pinned and stays active; unpin it before moving it to cold");
}

class GatedContext : public Retention {
 protected:
  // Goal and policy default to null Values, which the call takes as "no goal" and "default gate".
  Value bundle(const std::string& query, Value policy = Value(), Value goal = Value()) {
    return json_call(db, "assemble_executive_context",
                     {{"query", query}, {"tenant_id", "t"}, {"goal_event_id", goal}, {"policy_json", policy}});
  }
  // The bundle is serialized back to a JSON string because assess_metamemory takes bundle_json as
  // text.
  Value assess_bundle(const Value& b, Value policy = Value()) {
    return json_call(db, "assess_metamemory", {{"bundle_json", to_json(b)}, {"policy_json", policy}});
  }
};

TEST_F(GatedContext, BundleHoldsGatedRecallWithoutGovernanceRecords) {
  std::string deploy = remember(db, "t", "deploy the service with blue green rollout", {"ops"});
  remember(db, "t", "notes on how we deploy the service, written down in the user scope of one engineer for later", {"personal"});
  // The intention is registered as a governance record; the two items expected below show that it
  // is kept out of the bundle.
  json_call(db, "register_prospective", {{"tenant_id", "t"}, {"intention_json", intention_text("deploy the service")}});
  Value b = bundle("deploy service");
  std::vector<std::string> texts;
  for (const Value& item : b.get("items")->as_list()) texts.push_back(item.get("text")->as_str());
  EXPECT_EQ(texts.size(), 2u);
  // The shorter ops note ranks ahead of the long personal note.
  EXPECT_EQ(texts[0], "deploy the service with blue green rollout");
  // Filtering on the "ops" tag drops the personal note, and gated_out counts it under
  // missing_tags.
  Value tagged = bundle("deploy service", R"({"tags": ["ops"], "top_k": 5})");
  ASSERT_EQ(tagged.get("items")->as_list().size(), 1u);
  EXPECT_EQ(tagged.get("gated_out")->get("missing_tags")->as_int(), 1);
  // A min_score of 2 and a budget of zero tokens each leave no items.
  EXPECT_TRUE(bundle("deploy", R"({"min_score": 2})").get("items")->as_list().empty());
  EXPECT_TRUE(bundle("deploy", R"({"budget_tokens": 0})").get("items")->as_list().empty());
  EXPECT_EQ(error_of([&] { bundle("x", R"({"scopes": ["team"]})"); }).substr(0, 25), "ValueError: invalid scope");
  EXPECT_EQ(error_of([&] { bundle("x", Value(), "ghost"); }),
            "ValueError: goal_event_id names 'ghost', which is no live memory of this tenant");
  EXPECT_EQ(bundle("rollout", Value(), deploy).get("goal")->get("event_id")->as_str(), deploy);
}

TEST_F(GatedContext, MetamemoryReportsGapsAndAbstains) {
  remember(db, "t", "the payment service runs on postgres");
  Value b = bundle("payment service kafka");
  Value m = assess_bundle(b);
  // Query terms found in the remembered text count as covered; "kafka" appears in no item and is
  // reported as a gap.
  EXPECT_EQ(to_json(*m.get("covered_terms")), R"(["payment", "service"])");
  EXPECT_EQ(to_json(*m.get("knowledge_gaps")), R"(["kafka"])");
  EXPECT_FALSE(m.get("abstain")->as_bool());
  // Coverage is 2 of 3 terms, about 0.67, so asking for 0.9 makes the assessment abstain.
  Value strict = assess_bundle(b, R"({"min_coverage": 0.9})");
  EXPECT_TRUE(strict.get("abstain")->as_bool());
  EXPECT_EQ(strict.get("reason")->as_str(), "the memories cover 2 of 3 query terms, below the coverage of 0.9 asked");
  // A query that matches nothing yields an empty bundle, and the call abstains for that reason
  // rather than for coverage.
  Value empty = assess_bundle(bundle("quantum chromodynamics"));
  EXPECT_TRUE(empty.get("abstain")->as_bool());
  EXPECT_EQ(empty.get("reason")->as_str(), "no memory passed the context gate");
  EXPECT_EQ(error_of([&] { db.call("assess_metamemory", {}, {{"bundle_json", "not json"}}); }).substr(0, 43),
            "ValueError: bundle_json is not valid JSON: ");
  EXPECT_EQ(error_of([&] { db.call("assess_metamemory", {}, {{"bundle_json", "null"}}); }),
            "ValueError: bundle_json must be a context bundle: an object with a text 'query' and a list 'items'");
}

class Policy : public ::testing::Test {
 protected:
  // Every check runs for tenant "t"; callers pass only the policy inputs.
  Object check(Object kwargs) {
    kwargs.set("tenant_id", "t");
    return db.call("check_policy", {}, kwargs).as_object();
  }
  // A null violated_rule means allow; otherwise the rule name follows the decision, as in "block
  // RiskCap".
  std::string verdict(Object kwargs) {
    Object r = check(std::move(kwargs));
    const Value* rule = r.find("violated_rule");
    return r.find("decision")->as_str() + (rule->is_null() ? "" : " " + rule->as_str());
  }
  void write_policy(const std::string& text) { std::ofstream(dir.sub("policy.json")) << text; }

  TempDir dir;
  OndrelDB db{dir.path()};
};

TEST_F(Policy, EachRuleKindDecidesWithItsDefaults) {
  const struct {
    Object input;
    const char* verdict;
  } cases[] = {
      {{}, "allow"},
      {{{"risk_score", 0.5}}, "allow"},
      {{{"risk_score", 0.8}}, "challenge RiskCap"},
      {{{"risk_score", 0.95}}, "block RiskCap"},
      {{{"est_cost_cents", 100}, {"cumulative_spend_cents", 7950}}, "degrade BudgetCap"},
      {{{"est_cost_cents", 100}, {"cumulative_spend_cents", 9950}}, "block BudgetCap"},
      {{{"capabilities", List{"fs.read", "credentials.read"}}}, "block BlockCapability"},
      {{{"capabilities", List{"shell.exec"}}, {"mode", "auto"}}, "sandbox NoSideEffects"},
      {{{"capabilities", List{"shell.exec"}}, {"mode", "semi_auto"}}, "challenge NoSideEffects"},
      {{{"capabilities", List{"shell.exec"}}, {"mode", "manual"}}, "allow"},
      {{{"current_regime", "F"}}, "challenge RegimeGate"},
      {{{"current_regime", "G"}}, "block RegimeGate"},
      {{{"open_position_count", 10}}, "block PositionLimit"},
      {{{"kill_switch_signals_json", R"({"daily_loss_pct": 6})"}}, "block KillSwitch"},
      {{{"kill_switch_signals_json", R"({"daily_loss_pct": 1, "other": 99})"}}, "allow"},
      // The most severe verdict wins.
      {{{"risk_score", 0.8}, {"capabilities", List{"shell.exec"}}, {"mode", "auto"}}, "sandbox NoSideEffects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json(c.input));
    EXPECT_EQ(verdict(c.input), c.verdict);
  }
  // A blocking risk score still lists every rule that was applied to these inputs, in this order.
  Object blocked = check({{"risk_score", 0.95}, {"current_regime", "A"}});
  EXPECT_EQ(to_json(*blocked.find("policies_applied")), R"(["RiskCap", "RegimeGate", "PositionLimit"])");
  EXPECT_EQ(blocked.find("message")->as_str(), "risk score 0.95 exceeds the cap 0.9");
  EXPECT_TRUE(blocked.find("latency_us")->is_float());
  EXPECT_EQ(blocked.find("policy_source")->as_str(), "defaults");
  // A policy check writes no record into the tenant.
  EXPECT_EQ(db.call("query", {"t"}).as_list().size(), 0u);
}

TEST_F(Policy, PolicyFileOverridesAndSwitchesOffRules) {
  // false switches a rule off entirely; an object overrides only the keys it names.
  write_policy(R"({"RiskCap": {"block_above": 0.5}, "PositionLimit": false,
                  "KillSwitch": {"thresholds": {"drawdown_pct": 3}}})");
  EXPECT_EQ(verdict({{"risk_score", 0.6}}), "block RiskCap");
  EXPECT_EQ(verdict({{"open_position_count", 50}}), "allow");
  EXPECT_EQ(verdict({{"kill_switch_signals_json", R"({"drawdown_pct": 3.5})"}}), "block KillSwitch");
  // Only drawdown_pct was overridden here, and a daily loss of 4 still allows.
  EXPECT_EQ(verdict({{"kill_switch_signals_json", R"({"daily_loss_pct": 4})"}}), "allow");
  EXPECT_EQ(check({}).find("policy_source")->as_str(), dir.sub("policy.json"));
}

TEST_F(Policy, APartialOverrideKeepsTheOtherDefaults) {
  // Thresholds merge key by key: setting daily_loss_pct keeps the default drawdown_pct, which is
  // crossed at 50 but not at 19.
  write_policy(R"({"KillSwitch": {"thresholds": {"daily_loss_pct": 2.5}}, "RiskCap": {"challenge_above": 0.5}})");
  const std::pair<Object, const char*> cases[] = {
      {{{"kill_switch_signals_json", R"({"daily_loss_pct": 2.5})"}}, "block KillSwitch"},
      {{{"kill_switch_signals_json", R"({"daily_loss_pct": 2, "drawdown_pct": 50})"}}, "block KillSwitch"},
      {{{"kill_switch_signals_json", R"({"daily_loss_pct": 2, "drawdown_pct": 19})"}}, "allow"},
      {{{"risk_score", 0.6}}, "challenge RiskCap"},
      {{{"risk_score", 0.95}}, "block RiskCap"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(to_json(input));
    EXPECT_EQ(verdict(input), expected);
  }
}

TEST_F(Policy, TheFileIsReadAgainWhenItsContentChanges) {
  const std::string path = dir.sub("policy.json");
  write_policy(R"({"PositionLimit": {"max_open": 3}})");
  // max_open 3 with five open positions blocks.
  EXPECT_EQ(verdict({{"open_position_count", 5}}), "block PositionLimit");
  const auto written = std::filesystem::last_write_time(path);
  // Same size, same inode, the old modification time restored (cp -p, rsync -t).
  write_policy(R"({"PositionLimit": {"max_open": 9}})");
  // The file now has the same size and the old modification time, so only a change of content can
  // show the call that it must read the file again; allow proves that it did.
  std::filesystem::last_write_time(path, written);
  EXPECT_EQ(verdict({{"open_position_count", 5}}), "allow");
  std::filesystem::remove(path);
  // With the file removed, the defaults apply again, and there a count of 5 is allowed.
  EXPECT_EQ(verdict({{"open_position_count", 5}}), "allow");
  EXPECT_EQ(check({}).find("policy_source")->as_str(), "defaults");
}

TEST_F(Policy, AFileThatIsNoRegularFileFailsAtOnce) {
  const std::string path = dir.sub("policy.json");
  // Opening a FIFO for reading blocks until a writer appears, so the check runs on another thread
  // with a ten-second limit.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto checked = std::async(std::launch::async, [&] { return error_of([&] { check({}); }); });
  if (checked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // let the blocked reader go
    FAIL() << "the check blocked on a FIFO";
  }
  EXPECT_EQ(checked.get(), "OSError: " + path + " is not a regular file");
  std::filesystem::remove(path);
  // A directory at the same path is rejected with the same message.
  std::filesystem::create_directory(path);
  EXPECT_EQ(error_of([&] { check({}); }), "OSError: " + path + " is not a regular file");
}

TEST_F(Policy, MalformedPolicyOrArgumentsAreErrorsNeverAnAllow) {
  // Each expected text is a prefix of the error; the trailing "(in " is followed by the file's
  // path.
  const std::pair<std::string, std::string> files[] = {
      {"{", "ValueError: policy.json: Expecting property name enclosed in double quotes: line 1 column 2 (char 1) (in "},
      {R"({"RiskCap": {"block_above": 0.5}, "RiskCap": false})",
       "ValueError: policy.json: Repeated key 'RiskCap': line 1 column 35 (char 34) (in "},
      {R"({"RiskCap": {"block_above": 0.5, "block_above": 0.99}})", "ValueError: policy.json: Repeated key 'block_above'"},
      {R"({"KillSwitch": {"thresholds": {"daily_loss": 2.5}}})",
       "ValueError: policy.json rule KillSwitch 'thresholds': unknown key 'daily_loss' (known: daily_loss_pct, "
       "drawdown_pct)"},
      {R"({"KillSwitch": {"thresholds": {"drawdown_pct": "20"}}})",
       "ValueError: policy.json rule KillSwitch: 'thresholds.drawdown_pct' must be a finite number"},
      {"[]", "ValueError: policy.json must hold a JSON object keyed by rule kind (in "},
      {R"({"Speed": {}})", "ValueError: policy.json: unknown rule kind 'Speed'"},
      {R"({"RiskCap": {"cap": 1}})", "ValueError: policy.json rule RiskCap: unknown key 'cap'"},
      {R"({"BudgetCap": {"max_cents": 1.5}})", "ValueError: policy.json rule BudgetCap: 'max_cents' must be an integer"},
      {R"({"RegimeGate": 1})", "ValueError: policy.json rule RegimeGate must be true, false or an object"},
  };
  for (const auto& [text, error] : files) {
    SCOPED_TRACE(text);
    write_policy(text);
    // The error is cut to the expected length, so a longer message still passes as long as it
    // starts with that text.
    EXPECT_EQ(error_of([&] { check({}); }).substr(0, error.size()), error);
  }
  std::filesystem::remove(dir.sub("policy.json"));
  // Invalid arguments are errors too, checked here with no policy file present.
  const std::pair<Object, std::string> inputs[] = {
      {{{"payload_json", "{"}}, "ValueError: payload_json is not valid JSON: "},
      {{{"kill_switch_signals_json", "[1]"}}, "ValueError: kill_switch_signals_json must be a JSON object, got list"},
      {{{"kill_switch_signals_json", R"({"a": "x"})"}}, "ValueError: kill_switch_signals_json: signal 'a' must be a number"},
      {{{"mode", "yolo"}}, "ValueError: invalid mode 'yolo'"},
      {{{"est_cost_cents", -1}}, "ValueError: est_cost_cents must not be negative, got -1"},
  };
  for (const auto& [input, error] : inputs) {
    SCOPED_TRACE(to_json(input));
    EXPECT_EQ(error_of([&] { check(input); }).substr(0, error.size()), error);
  }
  // A NaN risk score blocks under RiskCap instead of passing through as an allow.
  EXPECT_EQ(verdict({{"risk_score", std::nan("")}}), "block RiskCap");
}

}  // namespace
}  // namespace velk::testing
