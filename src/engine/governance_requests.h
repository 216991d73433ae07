// The typed arguments of the governance operations: intentions, retention,
// gated context, the policy check, adaptation proposals and hypotheses.
// JSON arguments arrive as the caller's text; the operations parse them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk {

// Plain argument bundles with no checks of their own; the member initialisers supply what a caller
// may omit.
struct IntentionInput {
  std::string tenant;
  std::string scope = "workspace";
  std::string intention_json;
  std::vector<std::string> evidence;
  std::string actor = "agent";
  std::optional<std::string> idempotency_key;
};

struct EligibleQuery {
  std::string tenant;
  int64_t now_packed = 0;
  std::optional<std::string> context_event_id;
  int64_t limit = 100;
};

struct IntentionTransitionInput {
  std::string intention_id;
  std::string tenant;
  std::string new_state;
  std::vector<std::string> evidence;
  std::string actor = "agent";
  std::optional<std::string> context_event_id;
  std::optional<std::string> idempotency_key;
};

struct RetentionInput {
  std::string event_id;
  std::string tenant;
  std::string new_state;
  std::vector<std::string> evidence;
  std::string actor = "agent";
  std::optional<std::string> idempotency_key;
};

struct ContextInput {
  std::string query;
  std::string tenant;
  std::optional<std::string> goal_event_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> policy_json;
};

struct PolicyInput {
  std::string tenant;
  // Defaults to the text of an empty JSON object, so a caller that sends no payload still passes
  // valid JSON to the parser.
  std::string payload_json = "{}";
  std::optional<double> risk_score;
  std::optional<int64_t> est_cost_cents;
  std::optional<std::vector<std::string>> capabilities;
  std::string scope = "workspace";
  std::string mode = "manual";
  std::optional<std::string> current_regime;
  int64_t open_position_count = 0;
  std::optional<std::string> kill_switch_signals_json;
  int64_t cumulative_spend_cents = 0;
};

struct ProposalInput {
  std::string tenant;
  std::string proposal_json;
  std::string scope = "workspace";
  std::optional<std::vector<std::string>> evidence;
  std::optional<double> confidence;
};

struct DecisionInput {
  std::string proposal_id;
  std::string decision;
  std::string operator_id;  // as the caller claims it; nothing verifies it
  std::optional<std::string> rationale;
};

struct HypothesisInput {
  std::string tenant;
  std::string prediction;
  // write_hypothesis reads it with parse_argument, so any JSON value is accepted, not only an
  // object; the default stores an empty object as the expected outcome.
  std::string expected_outcome_json = "{}";
  std::string scope = "workspace";
  // Stored as the payload's resolution_deadline_packed; when absent it is stored as null, and such
  // a hypothesis never expires and lists after every dated one.
  std::optional<int64_t> deadline_packed;
  // write_hypothesis rejects values outside 0.0 to 1.0 before writing; when absent it is stored as
  // null.
  std::optional<double> confidence;
};

}  // namespace velk
