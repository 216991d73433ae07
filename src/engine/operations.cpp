/*
 * Builds the table of named operations that OndrelDB::call dispatches: each Operation pairs a
 * Signature, a name and its parameters in positional order with defaults and nullability, with a
 * function that reads the bound arguments and calls one Store method. The table is built once, on
 * the first call to operations(), and find_operation scans it by name. Small readers turn bound
 * values into the engine's request types: strings, optional strings, string lists checked item by
 * item, and integers that either saturate or, for packed times and amounts, must fit 64 bits. The
 * governance operations are appended after the rest.
 */
#include "engine/operations.h"

#include <limits>

#include "core/errors.h"
#include "core/json.h"
#include "engine/store.h"

namespace velk {
namespace {

// Required parameters carry no default (std::nullopt) and refuse null; the three builders differ
// only in these two fields.
Param required(std::string name, ParamType type) {
  return Param{std::move(name), type, false, std::nullopt, ""};
}

// An optional parameter falls back to `def`; with `nullable` set it also accepts an explicit None,
// as tags and caused_by do alongside their empty-list default.
Param optional(std::string name, ParamType type, Value def, bool nullable = false) {
  return Param{std::move(name), type, nullable, std::move(def), ""};
}

// The default is a null Value, which readers such as maybe_text and texts turn into std::nullopt
// or an empty list.
Param nullable(std::string name, ParamType type) { return optional(std::move(name), type, Value(), true); }

std::string text(const BoundArgs& a, std::string_view name) { return a[name].as_str(); }

std::optional<std::string> maybe_text(const BoundArgs& a, std::string_view name) {
  const Value& v = a[name];
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.as_str());
}

// Integers beyond 64 bits saturate: a count that large means "no limit".
int64_t integer(const Value& v) {
  if (v.is_small_int()) return v.as_int();
  // The sign of a big integer comes from the first character of its digit text: -2^70 saturates to
  // INT64_MIN and 2^70 to INT64_MAX.
  bool negative = !v.as_big().digits.empty() && v.as_big().digits[0] == '-';
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t integer(const BoundArgs& a, std::string_view name) { return integer(a[name]); }

std::vector<std::string> texts(const BoundArgs& a, std::string_view name, const std::string& op) {
  std::vector<std::string> out;
  const Value& v = a[name];
  // A null list reads as empty, so None and [] look alike here; run_recall, check_policy and
  // propose_adaptation test for null first where the difference matters.
  if (v.is_null()) return out;
  const List& list = v.as_list();
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // Each item must be a string; the error names the operation, the parameter and the index of
    // the first item that isn't one.
    if (!list[i].is_str())
      throw TypeError(op + "() argument '" + std::string(name) + "' must be a list of str, item " +
                      std::to_string(i) + " is " + list[i].type_name());
    out.push_back(list[i].as_str());
  }
  return out;
}

Value run_write(Store& s, const BoundArgs& a) {
  WriteInput in;
  in.tenant = text(a, "tenant_id");
  in.scope = text(a, "scope");
  in.mem_type = text(a, "mem_type");
  const Value& payload = a["payload"];
  // A string payload is kept as its text; any other value (an object, a list, a number) is
  // serialized with to_json first, so write() takes either JSON text or structured data.
  in.payload = payload.is_str() ? payload.as_str() : to_json(payload);
  in.tags = texts(a, "tags", "write");
  in.caused_by = texts(a, "caused_by", "write");
  // A null hint leaves importance unset rather than 0, so the Store applies its own default.
  if (!a["importance_hint"].is_null()) in.importance = a["importance_hint"].as_double();
  in.actor = text(a, "actor");
  in.idempotency_key = maybe_text(a, "idempotency_key");
  return s.write(in);
}

Value run_recall(Store& s, const BoundArgs& a) {
  RecallInput in;
  in.query = text(a, "query");
  in.tenant = text(a, "tenant_id");
  // Counts saturate: a top_k beyond 64 bits reads as INT64_MAX instead of failing.
  in.budget_tokens = integer(a, "budget_tokens");
  in.top_k = integer(a, "top_k");
  // Null leaves the filter absent; an explicit empty list sets an empty filter, which is a
  // different request.
  if (!a["tag_filter"].is_null()) in.tag_filter = texts(a, "tag_filter", "recall");
  if (!a["as_of_ms"].is_null()) in.as_of_ms = integer(a, "as_of_ms");
  return s.recall(in);
}

ReplayInput replay_input(const BoundArgs& a, bool execute) {
  ReplayInput in;
  in.tenant = text(a, "tenant_id");
  // Only run_replay_cycle's signature has actor and idempotency_key; select_replay_candidates
  // passes false and keeps ReplayInput's defaults for them.
  if (execute) {
    in.actor = text(a, "actor");
    in.idempotency_key = maybe_text(a, "idempotency_key");
  }
  in.max_candidates = integer(a, "max_candidates");
  in.max_per_subject = integer(a, "max_per_subject");
  in.min_score = a["min_score"].as_double();
  in.scan_limit = integer(a, "scan_limit");
  return in;
}

std::vector<Param> replay_limits() {
  // These defaults equal ReplayInput's, so named and typed callers get the same limits; both
  // replay operations append them after their own parameters, in this order.
  return {optional("max_candidates", ParamType::Int, 16), optional("max_per_subject", ParamType::Int, 2),
          optional("min_score", ParamType::Float, 0.10), optional("scan_limit", ParamType::Int, 50000)};
}

// Agent governance: intentions, retention, gated context, the policy check,
// adaptation proposals and hypotheses. Packed times must stay exact, so a
// value beyond 64 bits is refused rather than saturated.
int64_t exact_integer(const BoundArgs& a, std::string_view name) {
  // A now_packed of 2^64, say, is refused with ValueError here, where integer() would have turned
  // it into INT64_MAX.
  const Value& v = a[name];
  if (!v.is_small_int()) throw ValueError(std::string(name) + " lies outside the signed 64-bit range");
  return v.as_int();
}

// Null reads as absent; any other value must fit 64 bits, as exact_integer demands.
std::optional<int64_t> maybe_exact_integer(const BoundArgs& a, std::string_view name) {
  return a[name].is_null() ? std::nullopt : std::optional<int64_t>(exact_integer(a, name));
}

// A null number stays absent rather than becoming 0.0.
std::optional<double> maybe_number(const BoundArgs& a, std::string_view name) {
  return a[name].is_null() ? std::nullopt : std::optional<double>(a[name].as_double());
}

std::vector<Operation> governance_operations() {
  std::vector<Operation> ops;
  // Each operation added here keeps its place in the returned vector, which build_operations
  // appends after its own.
  auto add = [&](std::string name, std::vector<Param> params,
                 std::function<Value(Store&, const BoundArgs&)> run) {
    ops.push_back(Operation{Signature{std::move(name), std::move(params)}, std::move(run)});
  };
  // These three are copied into several signatures so the governance operations share one
  // definition of evidence, actor and idempotency_key; a null evidence reads as an empty list
  // through texts().
  const Param evidence = optional("evidence", ParamType::List, List{}, true);
  const Param actor = optional("actor", ParamType::Str, "agent");
  const Param idempotency_key = nullable("idempotency_key", ParamType::Str);
  add("register_prospective",
      {required("tenant_id", ParamType::Str), optional("scope", ParamType::Str, "workspace"),
       required("intention_json", ParamType::Str), evidence, actor, idempotency_key},
      [](Store& s, const BoundArgs& a) -> Value {
        // Braced initialization fills IntentionInput in its declaration order, so these readers
        // must stay in the order of the struct's fields.
        return s.register_prospective(IntentionInput{text(a, "tenant_id"), text(a, "scope"),
                                                     text(a, "intention_json"),
                                                     texts(a, "evidence", "register_prospective"),
                                                     text(a, "actor"), maybe_text(a, "idempotency_key")});
      });
  add("list_eligible_prospective",
      {required("tenant_id", ParamType::Str), required("now_packed", ParamType::Int),
       nullable("context_event_id", ParamType::Str), optional("limit", ParamType::Int, 100)},
      [](Store& s, const BoundArgs& a) -> Value {
        // now_packed must fit 64 bits exactly, while limit saturates like the other counts.
        return s.list_eligible_prospective(EligibleQuery{text(a, "tenant_id"), exact_integer(a, "now_packed"),
                                                         maybe_text(a, "context_event_id"), integer(a, "limit")});
      });
  add("transition_prospective",
      {required("intention_id", ParamType::Str), required("tenant_id", ParamType::Str),
       required("new_state", ParamType::Str), evidence, actor, nullable("context_event_id", ParamType::Str),
       idempotency_key},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.transition_prospective(IntentionTransitionInput{
            text(a, "intention_id"), text(a, "tenant_id"), text(a, "new_state"),
            texts(a, "evidence", "transition_prospective"), text(a, "actor"), maybe_text(a, "context_event_id"),
            maybe_text(a, "idempotency_key")});
      });
  add("assess_salience",
      {required("event_id", ParamType::Str), required("tenant_id", ParamType::Str),
       nullable("policy_json", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value {
        // A null policy_json passes std::nullopt, leaving the choice of policy to the Store.
        return s.assess_salience(text(a, "event_id"), text(a, "tenant_id"), maybe_text(a, "policy_json"));
      });
  add("transition_retention",
      {required("event_id", ParamType::Str), required("tenant_id", ParamType::Str),
       required("new_state", ParamType::Str), evidence, actor, idempotency_key},
      [](Store& s, const BoundArgs& a) -> Value {
        // Evidence read here reports errors under transition_retention's name, the operation label
        // texts() puts in its message.
        return s.transition_retention(RetentionInput{text(a, "event_id"), text(a, "tenant_id"),
                                                     text(a, "new_state"),
                                                     texts(a, "evidence", "transition_retention"),
                                                     text(a, "actor"), maybe_text(a, "idempotency_key")});
      });
  add("assemble_executive_context",
      {required("query", ParamType::Str), required("tenant_id", ParamType::Str),
       nullable("goal_event_id", ParamType::Str), nullable("trace_id", ParamType::Str),
       nullable("policy_json", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.assemble_executive_context(ContextInput{text(a, "query"), text(a, "tenant_id"),
                                                         maybe_text(a, "goal_event_id"), maybe_text(a, "trace_id"),
                                                         maybe_text(a, "policy_json")});
      });
  // assess_metamemory is passed only the bundle and policy JSON; it takes no tenant.
  add("assess_metamemory", {required("bundle_json", ParamType::Str), nullable("policy_json", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.assess_metamemory(text(a, "bundle_json"), maybe_text(a, "policy_json"));
      });
  // Every parameter but tenant_id has a default, so a call may give the tenant alone.
  add("check_policy",
      {required("tenant_id", ParamType::Str), optional("payload_json", ParamType::Str, "{}"),
       nullable("risk_score", ParamType::Float), nullable("est_cost_cents", ParamType::Int),
       nullable("capabilities", ParamType::List), optional("scope", ParamType::Str, "workspace"),
       optional("mode", ParamType::Str, "manual"), nullable("current_regime", ParamType::Str),
       optional("open_position_count", ParamType::Int, 0), nullable("kill_switch_signals_json", ParamType::Str),
       optional("cumulative_spend_cents", ParamType::Int, 0)},
      [](Store& s, const BoundArgs& a) -> Value {
        // Fields are set one by one; capabilities is assigned only when given, so a null leaves
        // PolicyInput's own value untouched.
        PolicyInput in;
        in.tenant = text(a, "tenant_id");
        in.payload_json = text(a, "payload_json");
        in.risk_score = maybe_number(a, "risk_score");
        in.est_cost_cents = maybe_exact_integer(a, "est_cost_cents");
        if (!a["capabilities"].is_null()) in.capabilities = texts(a, "capabilities", "check_policy");
        in.scope = text(a, "scope");
        in.mode = text(a, "mode");
        in.current_regime = maybe_text(a, "current_regime");
        // open_position_count and cumulative_spend_cents default to 0 but still go through
        // exact_integer, so an oversized value is refused instead of saturating.
        in.open_position_count = exact_integer(a, "open_position_count");
        in.kill_switch_signals_json = maybe_text(a, "kill_switch_signals_json");
        in.cumulative_spend_cents = exact_integer(a, "cumulative_spend_cents");
        return s.check_policy(in);
      });
  add("propose_adaptation",
      {required("tenant_id", ParamType::Str), required("proposal_json", ParamType::Str),
       optional("scope", ParamType::Str, "workspace"), nullable("evidence_event_ids", ParamType::List),
       nullable("confidence", ParamType::Float)},
      [](Store& s, const BoundArgs& a) -> Value {
        // Evidence starts absent and is filled only when evidence_event_ids is not null, so an
        // explicit empty list differs from None.
        ProposalInput in{text(a, "tenant_id"), text(a, "proposal_json"), text(a, "scope"), std::nullopt,
                         maybe_number(a, "confidence")};
        if (!a["evidence_event_ids"].is_null())
          in.evidence = texts(a, "evidence_event_ids", "propose_adaptation");
        return s.propose_adaptation(in);
      });
  add("record_hitl_decision",
      {required("proposal_id", ParamType::Str), required("decision", ParamType::Str),
       required("operator", ParamType::Str), nullable("rationale", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.record_hitl_decision(DecisionInput{text(a, "proposal_id"), text(a, "decision"),
                                                    text(a, "operator"), maybe_text(a, "rationale")});
      });
  add("adaptation_decision_status", {required("proposal_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value { return s.adaptation_decision_status(text(a, "proposal_id")); });
  add("list_pending_adaptations",
      {required("tenant_id", ParamType::Str), optional("limit", ParamType::Int, 10000)},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.list_pending_adaptations(text(a, "tenant_id"), integer(a, "limit"));
      });
  add("write_hypothesis",
      {required("tenant_id", ParamType::Str), required("prediction", ParamType::Str),
       optional("expected_outcome_json", ParamType::Str, "{}"), optional("scope", ParamType::Str, "workspace"),
       nullable("resolution_deadline_packed", ParamType::Int), nullable("confidence", ParamType::Float)},
      [](Store& s, const BoundArgs& a) -> Value {
        // The deadline is exact when given and absent when null; confidence likewise stays absent
        // when null.
        return s.write_hypothesis(HypothesisInput{text(a, "tenant_id"), text(a, "prediction"),
                                                  text(a, "expected_outcome_json"), text(a, "scope"),
                                                  maybe_exact_integer(a, "resolution_deadline_packed"),
                                                  maybe_number(a, "confidence")});
      });
  add("resolve_hypothesis",
      {required("hypothesis_id", ParamType::Str), required("outcome_id", ParamType::Str),
       required("status", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.resolve_hypothesis(text(a, "hypothesis_id"), text(a, "outcome_id"), text(a, "status"));
      });
  add("hypothesis_status", {required("hypothesis_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value { return s.hypothesis_status(text(a, "hypothesis_id")); });
  add("list_pending_hypotheses",
      {required("tenant_id", ParamType::Str), optional("limit", ParamType::Int, 10000)},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.list_pending_hypotheses(text(a, "tenant_id"), integer(a, "limit"));
      });
  return ops;
}

std::vector<Operation> build_operations() {
  // Registration order is the order operation_names() reports and find_operation scans; a repeated
  // name would only ever find its first entry.
  std::vector<Operation> ops;
  auto add = [&](std::string name, std::vector<Param> params,
                 std::function<Value(Store&, const BoundArgs&)> run) {
    ops.push_back(Operation{Signature{std::move(name), std::move(params)}, std::move(run)});
  };
  // payload is the only parameter of type Any; run_write decides how to store what it gets.
  add("write",
      {required("tenant_id", ParamType::Str), optional("scope", ParamType::Str, "workspace"),
       optional("mem_type", ParamType::Str, "long_term"), required("payload", ParamType::Any),
       optional("tags", ParamType::List, List{}, true), optional("caused_by", ParamType::List, List{}, true),
       nullable("importance_hint", ParamType::Float), optional("actor", ParamType::Str, "agent"),
       nullable("idempotency_key", ParamType::Str)},
      run_write);
  add("recall",
      {required("query", ParamType::Str), required("tenant_id", ParamType::Str),
       optional("budget_tokens", ParamType::Int, 4000), optional("top_k", ParamType::Int, 20),
       nullable("tag_filter", ParamType::List), nullable("as_of_ms", ParamType::Int)},
      run_recall);
  add("query",
      {required("tenant_id", ParamType::Str), nullable("scope", ParamType::Str),
       optional("limit", ParamType::Int, 100)},
      [](Store& s, const BoundArgs& a) -> Value {
        // A null scope reaches the Store as std::nullopt, the same value OndrelDB::query passes
        // for an empty scope.
        return s.query(text(a, "tenant_id"), maybe_text(a, "scope"), integer(a, "limit"));
      });
  add("get_scoped", {required("event_id", ParamType::Str), required("tenant_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) { return s.get_scoped(text(a, "event_id"), text(a, "tenant_id")); });
  add("soft_delete", {required("event_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value { return s.soft_delete(text(a, "event_id")); });
  add("supersede", {required("old_event_id", ParamType::Str), required("new_event_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.supersede(text(a, "old_event_id"), text(a, "new_event_id"));
      });
  add("revoke", {required("event_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) { return s.revoke(text(a, "event_id")); });
  add("recall_epistemic",
      {required("cue", ParamType::Str), required("tenant_id", ParamType::Str),
       nullable("subject", ParamType::Str), nullable("kind", ParamType::Str),
       optional("top_k", ParamType::Int, 10), optional("budget_tokens", ParamType::Int, 4000)},
      [](Store& s, const BoundArgs& a) -> Value {
        // Braced initialization fills EpisodicInput in its field order: cue, tenant, subject,
        // kind, top_k, budget_tokens.
        EpisodicInput in{text(a, "cue"),        text(a, "tenant_id"), maybe_text(a, "subject"),
                         maybe_text(a, "kind"), integer(a, "top_k"),  integer(a, "budget_tokens")};
        return s.recall_epistemic(in);
      });
  // The select signature is tenant_id followed by the shared limits, so positional arguments after
  // the tenant are the four limits in replay_limits' order.
  std::vector<Param> select = {required("tenant_id", ParamType::Str)};
  for (Param& p : replay_limits()) select.push_back(p);
  add("select_replay_candidates", select, [](Store& s, const BoundArgs& a) -> Value {
    return s.select_replay_candidates(replay_input(a, false));
  });
  // The cycle signature puts actor and idempotency_key before the limits, so its positional order
  // after the tenant differs from select_replay_candidates'.
  std::vector<Param> cycle = {required("tenant_id", ParamType::Str),
                              optional("actor", ParamType::Str, "velk-mcp"),
                              nullable("idempotency_key", ParamType::Str)};
  for (Param& p : replay_limits()) cycle.push_back(p);
  add("run_replay_cycle", cycle,
      [](Store& s, const BoundArgs& a) -> Value { return s.run_replay_cycle(replay_input(a, true)); });
  add("recall_feedback",
      {required("tenant_id", ParamType::Str), required("query", ParamType::Str),
       required("used_event_ids", ParamType::List), nullable("unused_event_ids", ParamType::List),
       nullable("quality_signal", ParamType::Float)},
      [](Store& s, const BoundArgs& a) -> Value {
        FeedbackInput in;
        in.tenant = text(a, "tenant_id");
        in.query = text(a, "query");
        in.used = texts(a, "used_event_ids", "recall_feedback");
        // unused_event_ids is nullable, and None reads as an empty list through texts().
        in.unused = texts(a, "unused_event_ids", "recall_feedback");
        if (!a["quality_signal"].is_null()) in.quality = a["quality_signal"].as_double();
        return s.recall_feedback(in);
      });
  add("stats", {}, [](Store& s, const BoundArgs&) -> Value { return s.stats(); });
  // drain and close run the same Store::close and both return None.
  add("drain", {}, [](Store& s, const BoundArgs&) -> Value {
    s.close();
    return Value();
  });
  add("close", {}, [](Store& s, const BoundArgs&) -> Value {
    s.close();
    return Value();
  });
  // Skills, summaries, skill detection and introspection.
  add("recall_skills",
      {required("query", ParamType::Str), required("tenant_id", ParamType::Str),
       optional("budget_tokens", ParamType::Int, 2000)},
      [](Store& s, const BoundArgs& a) -> Value {
        // Only query, tenant and budget are set; top_k stays at RecallInput's 20 and no tag filter
        // or as_of time is passed.
        RecallInput in;
        in.query = text(a, "query");
        in.tenant = text(a, "tenant_id");
        in.budget_tokens = integer(a, "budget_tokens");
        return s.recall_skills(in);
      });
  add("summarize",
      {required("tenant_id", ParamType::Str), optional("bucket_hours", ParamType::Int, 24),
       optional("min_records", ParamType::Int, 20), optional("summarize_after_hours", ParamType::Int, 72),
       optional("gc_strategy", ParamType::Str, "additive_overlay")},
      [](Store& s, const BoundArgs& a) -> Value {
        SummarizeInput in;
        in.gc_strategy = require_gc_strategy(text(a, "gc_strategy"));
        in.tenant = text(a, "tenant_id");
        in.bucket_hours = integer(a, "bucket_hours");
        in.min_records = integer(a, "min_records");
        in.summarize_after_hours = integer(a, "summarize_after_hours");
        return s.summarize(in);
      });
  add("get_summaries", {required("tenant_id", ParamType::Str), optional("limit", ParamType::Int, 20)},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.get_summaries(text(a, "tenant_id"), integer(a, "limit"));
      });
  add("detect_skills",
      {required("tenant_id", ParamType::Str), optional("hours", ParamType::Int, 168),
       optional("similarity_threshold", ParamType::Float, 0.85),
       optional("min_occurrences", ParamType::Int, 3)},
      [](Store& s, const BoundArgs& a) -> Value {
        // Braced initialization fills DetectInput positionally, in its declaration order.
        DetectInput in{text(a, "tenant_id"), integer(a, "hours"), a["similarity_threshold"].as_double(),
                       integer(a, "min_occurrences")};
        return s.detect_skills(in);
      });
  add("introspect", {required("tenant_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value { return s.introspect(text(a, "tenant_id")); });

  // Lineage, integrity and maintenance.
  add("recall_consistency_check", {required("tenant_id", ParamType::Str), nullable("max_records", ParamType::Int)},
      [](Store& s, const BoundArgs& a) -> Value {
        // A null max_records passes std::nullopt to check_chain; any other value saturates, so a
        // cap beyond 64 bits reads as INT64_MAX.
        const Value& cap = a["max_records"];
        return s.check_chain(text(a, "tenant_id"), cap.is_null() ? std::nullopt : std::optional(integer(cap)));
      });
  // load_cycle and replay_cycle share one signature; the captured flag picks the Store method each
  // lambda calls.
  for (const char* name : {"load_cycle", "replay_cycle"}) {
    const bool replay = std::string_view(name) == "replay_cycle";
    add(name, {required("root_event_id", ParamType::Str), optional("max_depth", ParamType::Int, 10)},
        [replay](Store& s, const BoundArgs& a) -> Value {
          return replay ? s.replay_cycle(text(a, "root_event_id"), integer(a, "max_depth"))
                        : s.load_cycle(text(a, "root_event_id"), integer(a, "max_depth"));
        });
  }
  add("export",
      {required("out_dir", ParamType::Str), required("tenant_id", ParamType::Str),
       optional("format", ParamType::Str, "both")},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.export_tenant(text(a, "out_dir"), text(a, "tenant_id"), text(a, "format"));
      });
  add("import_memory", {required("in_dir", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value { return s.import_export(text(a, "in_dir")); });
  add("verify_rebuildable", {required("tenant_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value { return s.verify_rebuildable(text(a, "tenant_id")); });
  add("reembed", {required("tenant_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value { return s.reembed(text(a, "tenant_id")); });
  // A null dry_run is the default: only an explicit false sweeps for real.
  add("gc_sweep", {required("tenant_id", ParamType::Str), optional("dry_run", ParamType::Bool, true, true)},
      [](Store& s, const BoundArgs& a) -> Value {
        const Value& dry = a["dry_run"];
        return s.gc_sweep(text(a, "tenant_id"), dry.is_null() || dry.truthy());
      });
  add("create_snapshot",
      {required("tenant_id", ParamType::Str), required("name", ParamType::Str), nullable("description", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.create_snapshot(text(a, "tenant_id"), text(a, "name"), maybe_text(a, "description"));
      });
  add("list_snapshots", {required("tenant_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value { return s.list_snapshots(text(a, "tenant_id")); });
  add("rollback_to_snapshot", {required("snapshot_id", ParamType::Str), required("tenant_id", ParamType::Str)},
      [](Store& s, const BoundArgs& a) -> Value {
        return s.rollback_to_snapshot(text(a, "snapshot_id"), text(a, "tenant_id"));
      });
  // Governance operations come last, so they follow all the others in operation_names().
  for (Operation& op : governance_operations()) ops.push_back(std::move(op));
  return ops;
}

}  // namespace

const std::vector<Operation>& operations() {
  // A function-local static, built on the first call; C++ initializes it once even when threads
  // race for it, and it lives to program end, so the pointers find_operation returns stay valid.
  static const std::vector<Operation> ops = build_operations();
  return ops;
}

const Operation* find_operation(std::string_view name) {
  // A linear scan by exact name; an unknown name yields nullptr, which OndrelDB::call turns into
  // AttributeError.
  for (const Operation& op : operations())
    if (op.signature.name == name) return &op;
  return nullptr;
}

}  // namespace velk
