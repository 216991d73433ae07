// The store's active policy: seven rule kinds, each with a default, any of
// them overridden or switched off per store by `policy.json` in the data
// directory. Evaluating it stores nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "engine/chain_hash.h"

namespace velk {

struct PolicyRules {
  struct RiskCap {
    bool on = true;
    double challenge_above = 0.7;
    double block_above = 0.9;
  } risk_cap;
  struct BudgetCap {
    bool on = true;
    int64_t degrade_above_cents = 8000;
    int64_t max_cents = 10000;
  } budget_cap;
  struct BlockCapability {
    bool on = true;
    std::vector<std::string> blocked = {"credentials.read", "data.exfiltrate"};
  } block_capability;
  struct NoSideEffects {
    bool on = true;
    std::vector<std::string> side_effects = {"fs.write", "network.send", "shell.exec", "payment.send"};
    std::vector<std::string> sandbox_modes = {"auto"};
    std::vector<std::string> challenge_modes = {"semi_auto"};
  } no_side_effects;
  struct RegimeGate {
    bool on = true;
    std::vector<std::string> blocked_regimes = {"G"};
    std::vector<std::string> challenge_regimes = {"F"};
  } regime_gate;
  struct PositionLimit {
    bool on = true;
    int64_t max_open = 10;
  } position_limit;
  struct KillSwitch {
    bool on = true;
    Object thresholds{{"daily_loss_pct", 5.0}, {"drawdown_pct", 20.0}};
  } kill_switch;
};

// The rules a policy.json text sets: the defaults with its overrides.
// ValueError naming the file, the rule and the key for anything malformed.
PolicyRules parse_policy_file(std::string_view text);

// What one check is about.
struct PolicyFacts {
  std::optional<double> risk_score;
  std::optional<int64_t> est_cost_cents;
  int64_t cumulative_spend_cents = 0;
  const std::vector<std::string>* capabilities = nullptr;  // null: not given
  std::string mode;
  std::optional<std::string> current_regime;
  int64_t open_position_count = 0;
  const Object* kill_switch_signals = nullptr;  // null: not given
};

struct PolicyVerdict {
  std::string decision = "allow";  // allow, degrade, challenge, sandbox or block
  List applied;                    // names of the rules that had their inputs
  std::optional<std::string> violated_rule;
  std::optional<std::string> message;
};

PolicyVerdict evaluate_policy(const PolicyRules& rules, const PolicyFacts& facts);

// policy.json of one data directory, parsed again only when its content
// changes.
class PolicyFile {
 public:
  explicit PolicyFile(std::string path) : path_(std::move(path)) {}
  // The rules in force and where they come from ("defaults" or the path).
  std::shared_ptr<const PolicyRules> current(std::string& source);

 private:
  std::string path_;
  std::mutex mu_;
  std::shared_ptr<const PolicyRules> rules_;  // null until read, and while the file is broken
  std::optional<Digest> digest_;              // of the text rules_ came from; none: the defaults
};

}  // namespace velk
