// Retention, gated cognitive context and the policy pre-flight: thin
// adapters to the engine, which owns salience, gating and the rules.
#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"
#include "core/unicode.h"
#include "toolcore/engine_reply.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// One tool, two engine operations: a present new_state applies a transition, an absent one asks
// for a salience assessment; the choice is also recorded in the frame's meta.
std::optional<std::string> adaptive_retention(Runtime& rt, const BoundArgs& a) {
  const bool transition = !a["new_state"].is_null();
  return run_framed(rt, ToolFrame{"adaptive_retention", a["api_key"], Object{{"transition", transition}}},
                    [&](ToolCall& call) {
    // The tenant falls back to the default when tenant_id is missing or empty text.
    const std::string tenant = rt.tenant_for(a["tenant_id"]);
    // The transition carries actor and idempotency_key through unchanged; evidence that is null or
    // an empty list is sent as an empty list.
    Value reply =
        transition
            ? call.db.call("transition_retention", {},
                           Object{{"event_id", a["event_id"]},
                                  {"tenant_id", tenant},
                                  {"new_state", a["new_state"]},
                                  {"evidence", a["evidence"].truthy() ? a["evidence"] : Value(List{})},
                                  {"actor", a["actor"]},
                                  {"idempotency_key", a["idempotency_key"]}})
            : call.db.call("assess_salience", {},
                           Object{{"event_id", a["event_id"]}, {"tenant_id", tenant}, {"policy_json", a["policy_json"]}});
    return engine_text("adaptive_retention", reply);
  });
}

// Two engine calls in a fixed order: the bundle from the first is passed whole, as bundle_json, to
// the metamemory assessment, so the assessment can only run after assembly.
std::optional<std::string> cognitive_context(Runtime& rt, const BoundArgs& a) {
  // This tool's frame records no meta.
  return run_framed(rt, ToolFrame{"cognitive_context", a["api_key"], std::nullopt},
                    [&](ToolCall& call) -> std::optional<std::string> {
    Value bundle = call.db.call("assemble_executive_context", {},
                                Object{{"query", a["query"]},
                                       {"tenant_id", rt.tenant_for(a["tenant_id"])},
                                       {"goal_event_id", a["goal_event_id"]},
                                       {"trace_id", a["trace_id"]},
                                       {"policy_json", a["context_policy_json"]}});
    Value assessment = call.db.call("assess_metamemory", {},
                                    Object{{"bundle_json", bundle}, {"policy_json", a["metamemory_policy_json"]}});
    // Both engine answers are parsed from JSON text and nested as values, so the reply is one JSON
    // object shaped {"context": {...}, "metamemory": {...}} rather than two embedded strings.
    Value context = parse_json(bundle.as_str());
    Value metamemory = parse_json(assessment.as_str());
    return to_json(Object{{"context", std::move(context)}, {"metamemory", std::move(metamemory)}});
  });
}

// Labels padded so every value starts in column 21.
std::string line(const char* label, const std::string& value) {
  std::string out = label;
  // Pads with spaces to width 20: "  Tenant:" (9 characters) gets 11 spaces. resize also
  // truncates, so a label longer than 20 characters would lose its end.
  out.resize(20, ' ');
  return out + value;
}

std::string joined_names(const Value& names) {
  // Only a list of texts can be joined; any other shape is a TypeError.
  if (!names.is_list()) throw TypeError(std::string("can only join a list of names, got ") + names.type_name());
  std::string out;
  for (const Value& name : names.as_list()) {
    if (!name.is_str())
      throw TypeError(std::string("sequence item: expected str instance, ") + name.type_name() + " found");
    // Names are separated by a comma and space: ["RiskCap", "BudgetCap"] gives "RiskCap,
    // BudgetCap".
    out += (out.empty() ? "" : ", ") + name.as_str();
  }
  return out;
}

// Renders the engine's verdict as aligned text lines; the engine must answer with a mapping.
std::string policy_report(const std::string& tenant, const Value& answer) {
  if (!answer.is_object())
    throw TypeError(std::string("check_policy expected a mapping from the engine, got ") + answer.type_name());
  // A copy of the mapping, read through field: a missing key yields its fallback while a present
  // null stays null.
  const Object result = answer.as_object();
  auto field = [&](const char* key, Value fallback) {
    const Value* v = result.find(key);
    return v ? *v : fallback;
  };
  // The first three lines are always present: decision "block" gives the heading "Policy Check
  // (BLOCK):", a missing decision gives UNKNOWN and a missing latency shows 0.
  std::vector<std::string> lines = {
      "Policy Check (" + to_upper(str(field("decision", "unknown"))) + "):",
      line("  Tenant:", tenant),
      line("  Latency:", str(field("latency_us", 0)) + " \xCE\xBCs"),
  };
  Value applied = field("policies_applied", Value());
  // The optional lines are added only for values that test true, so an empty policy list, empty
  // message or null rule leaves its line out.
  if (applied.truthy())
    lines.push_back(line("  Policies applied:", joined_names(applied)));
  if (Value v = field("violated_rule", Value()); v.truthy()) lines.push_back(line("  Violated rule:", str(v)));
  if (Value v = field("message", Value()); v.truthy()) lines.push_back(line("  Message:", str(v)));
  std::string out;
  // Joined by line feeds with none after the last line.
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

std::optional<std::string> check_policy(Runtime& rt, const BoundArgs& a) {
  // The frame's meta carries the tenant; the tenant is resolved again inside the body for the
  // engine call and the report.
  return run_framed(rt, ToolFrame{"check_policy", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) {
    const std::string tenant = rt.tenant_for(a["tenant_id"]);
    Object kwargs{{"tenant_id", tenant}};
    // Each of these ten arguments is forwarded under its own name whether or not the caller gave
    // it, so unset ones reach the engine as their bound value.
    for (const char* key : {"payload_json", "risk_score", "est_cost_cents", "capabilities", "scope", "mode",
                            "current_regime", "open_position_count", "kill_switch_signals_json",
                            "cumulative_spend_cents"})
      kwargs.set(key, a[key]);
    // The report shows the resolved tenant, not the raw tenant_id argument.
    return policy_report(tenant, call.db.call("check_policy", {}, kwargs));
  });
}

}  // namespace

// Each handler captures rt by reference, so the Runtime must outlive the returned specs.
std::vector<ToolSpec> retention_policy_tools(Runtime& rt) {
  using namespace args;
  return {
      {"adaptive_retention",
       "Assess or change how a memory is retained. Retention is assessed by default: salience explained "
       "from importance, recency, recall use, causal descendants and the pin, with a suggested state. An "
       "evidenced transition is applied when new_state is given: active, cold or archived (no state takes "
       "a memory out of recall or the log; a pinned memory stays active). The change is recorded with the "
       "actor and the evidence.",
       Signature{"adaptive_retention",
                 {text("event_id", "The memory whose retention is assessed or changed"), tenant_id(),
                  optional_text("new_state", "active, cold or archived; absent asks for an assessment"),
                  optional_list("evidence", "Event ids that support the transition"),
                  text("actor", "agent", "Who applies the transition"),
                  optional_text("policy_json",
                                "JSON assessment policy: half_life_days, cold_below, archive_below"),
                  optional_text("idempotency_key", "Key that makes a repeated transition return the first"),
                  api_key()}},
       [&rt](const BoundArgs& a) { return adaptive_retention(rt, a); }},
      {"cognitive_context",
       "Assemble gated context for a query and assess it in the same call. The context holds the recalled "
       "memories that pass the gate (context_policy_json: budget_tokens, min_score, top_k, scopes, tags); "
       "the metamemory assessment reports coverage, knowledge gaps (query terms no memory covers) and "
       "whether to abstain, with its reason (metamemory_policy_json: min_coverage, min_items, "
       "min_top_score).",
       Signature{"cognitive_context",
                 {text("query", "What the context is assembled for"), tenant_id(),
                  optional_text("goal_event_id", "Event id of the goal the context serves"),
                  optional_text("trace_id", "Trace id carried into the bundle"),
                  optional_text("context_policy_json", "JSON gating policy"),
                  optional_text("metamemory_policy_json", "JSON metamemory policy"), api_key()}},
       [&rt](const BoundArgs& a) { return cognitive_context(rt, a); }},
      {"check_policy",
       "Pre-flight: run the store's active policy against a proposed record and its context, without "
       "storing anything. The verdict is allow, block, challenge, degrade or sandbox; a blocking verdict "
       "names the violated rule and says why. Rules: RiskCap reads risk_score; BudgetCap reads "
       "est_cost_cents and cumulative_spend_cents; BlockCapability and NoSideEffects read capabilities "
       "(NoSideEffects with mode); RegimeGate reads current_regime; PositionLimit reads "
       "open_position_count; KillSwitch reads kill_switch_signals_json.",
       Signature{"check_policy",
                 {tenant_id(), text("payload_json", "{}", "JSON payload of the proposed record"),
                  optional_number("risk_score", "Risk score, for RiskCap rules"),
                  optional_integer("est_cost_cents", "Cost estimate in cents, for BudgetCap rules"),
                  optional_list("capabilities", "Capability names, for BlockCapability and NoSideEffects rules"),
                  text("scope", "workspace", "Scope of the proposed record"),
                  text("mode", "manual", "manual, semi_auto or auto"),
                  optional_text("current_regime", "Market-regime label, for RegimeGate rules"),
                  integer("open_position_count", 0, "Concurrent open positions, for PositionLimit rules"),
                  optional_text("kill_switch_signals_json",
                                "JSON object of signal names to numbers, for KillSwitch rules"),
                  integer("cumulative_spend_cents", 0, "Prior cumulative spend in cents, for BudgetCap rules"),
                  api_key()},
                 NumberRefusal::InOrder},
       [&rt](const BoundArgs& a) { return check_policy(rt, a); }},
  };
}

}  // namespace velk
