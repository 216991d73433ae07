// The policy pre-flight: the store's active policy (policy_rules.h) run
// against a proposed record and its context. Nothing is stored.
#include <chrono>
#include <cmath>

#include "core/errors.h"
#include "engine/governance_state.h"
#include "engine/numbers.h"
#include "engine/store.h"

namespace velk {
namespace {

// Shared by the three count arguments so each error names the argument it came from.
void check_not_negative(int64_t value, const char* argument) {
  if (value < 0) throw ValueError(std::string(argument) + " must not be negative, got " + std::to_string(value));
}

// Refuses any signal that is not a number or is NaN, so the kill-switch check can compare
// as_double values without further guards.
Object kill_switch_signals(const std::string& text) {
  const char* arg = "kill_switch_signals_json";
  Object signals = governance::parse_object_argument(text, arg);
  for (const auto& [name, value] : signals)
    if (!value.is_number() || std::isnan(value.as_double()))
      throw ValueError(std::string(arg) + ": signal '" + name + "' must be a number");
  return signals;
}

}  // namespace

Object Store::check_policy(const PolicyInput& in) {
  // Started before validation, so latency_us also covers the argument checks and the reading of
  // the policy file.
  const auto started = std::chrono::steady_clock::now();
  check_open();
  if (in.tenant.empty()) throw ValueError("tenant_id must not be empty");
  require_scope(in.scope);
  if (in.mode != "manual" && in.mode != "semi_auto" && in.mode != "auto")
    throw ValueError("invalid mode '" + in.mode + "': expected one of 'manual', 'semi_auto', 'auto'");
  // Only checks that payload_json parses; its value is discarded and never reaches the facts.
  governance::parse_argument(in.payload_json, "payload_json");
  if (in.est_cost_cents) check_not_negative(*in.est_cost_cents, "est_cost_cents");
  check_not_negative(in.cumulative_spend_cents, "cumulative_spend_cents");
  check_not_negative(in.open_position_count, "open_position_count");
  std::optional<Object> signals;
  if (in.kill_switch_signals_json) signals = kill_switch_signals(*in.kill_switch_signals_json);

  std::string source;
  // Re-reads the policy file on every check and may throw when the file is broken; source comes
  // back as "defaults" or the file's path.
  std::shared_ptr<const PolicyRules> rules = governance_->policy.current(source);
  PolicyFacts facts;
  facts.risk_score = in.risk_score;
  facts.est_cost_cents = in.est_cost_cents;
  facts.cumulative_spend_cents = in.cumulative_spend_cents;
  // The facts point into in and the local signals, so they are valid only inside this call, which
  // is where evaluate_policy uses them.
  facts.capabilities = in.capabilities ? &*in.capabilities : nullptr;
  facts.mode = in.mode;
  facts.current_regime = in.current_regime;
  facts.open_position_count = in.open_position_count;
  facts.kill_switch_signals = signals ? &*signals : nullptr;
  PolicyVerdict verdict = evaluate_policy(*rules, facts);
  double latency_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
  // violated_rule and message become JSON null when no rule raised the decision above allow.
  return Object{{"decision", verdict.decision},
                {"latency_us", rounded(latency_us, 2)},
                {"policies_applied", std::move(verdict.applied)},
                {"violated_rule", verdict.violated_rule ? Value(*verdict.violated_rule) : Value()},
                {"message", verdict.message ? Value(*verdict.message) : Value()},
                {"tenant_id", in.tenant},
                {"policy_source", source}};
}

}  // namespace velk
