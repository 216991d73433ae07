/*
 * Loads the store's policy from policy.json and judges proposed actions against it.
 * parse_policy_file turns a JSON object keyed by rule kind into PolicyRules: true or false
 * switches a rule, while an object overrides its settings through RuleReader, which refuses
 * unknown keys and ill-typed values. evaluate_policy runs six check functions covering seven rules
 * over PolicyFacts; each rule that is evaluated goes into the applied list, and Verdict keeps the
 * most severe decision, the earlier rule winning ties. PolicyFile::current re-reads the file under
 * a mutex on each call and parses again only when its SHA-256 digest changes.
 */
#include "engine/policy_rules.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/errors.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/regular_file.h"
#include "engine/governance_records.h"

namespace velk {
namespace {

constexpr const char* kFile = "policy.json";
// A policy is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxFileBytes = 1 << 20;

// Severity order of the verdicts; the most severe rule decides.
int severity(std::string_view decision) {
  // The index is the severity; a decision text not in this list maps to 0, the same as allow.
  constexpr std::string_view kOrder[] = {"allow", "degrade", "challenge", "sandbox", "block"};
  for (int i = 0; i < 5; ++i)
    if (kOrder[i] == decision) return i;
  return 0;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Reads one rule's overrides: `apply` gets each key with its value.
class RuleReader {
 public:
  RuleReader(const std::string& rule, const Object& overrides) : rule_(rule), overrides_(overrides) {}

  // An absent key keeps the fallback, so settings the file does not mention keep their current
  // value.
  double number(const char* key, double fallback) const {
    const Value* v = overrides_.find(key);
    return v ? governance::policy_number(*v, where().c_str(), key) : fallback;
  }
  int64_t integer(const char* key, int64_t fallback) const {
    const Value* v = overrides_.find(key);
    if (!v) return fallback;
    // Only values passing is_small_int are taken; 2.5 or a text is refused, with the offending
    // value shown as JSON.
    if (!v->is_small_int()) throw ValueError(where() + ": '" + key + "' must be an integer, got " + to_json(*v));
    return v->as_int();
  }
  std::vector<std::string> texts(const char* key, std::vector<std::string> fallback) const {
    const Value* v = overrides_.find(key);
    if (!v) return fallback;
    std::vector<std::string> out;
    bool ok = v->is_list();
    // A non-list iterates an empty list and then throws; the first non-text item stops collecting.
    // An accepted list replaces the fallback whole, and [] clears it.
    for (const Value& item : ok ? v->as_list() : List{}) {
      ok = ok && item.is_str();
      if (ok) out.push_back(item.as_str());
    }
    if (!ok) throw ValueError(where() + ": '" + key + "' must be a list of texts");
    return out;
  }
  // Sets the limits that an object of numbers names; the others keep
  // theirs. A name that is not among `limits` is refused: a misspelt
  // signal would otherwise never fire.
  void numbers(const char* key, Object& limits) const {
    const Value* v = overrides_.find(key);
    if (!v) return;
    if (!v->is_object()) throw ValueError(where() + ": '" + key + "' must be an object of numbers");
    // The allowed names are the keys limits already holds, so only signals present in the defaults
    // can be given thresholds.
    std::vector<const char*> known;
    for (const auto& [name, limit] : limits) known.push_back(name.c_str());
    governance::check_policy_keys(v->as_object(), (where() + " '" + key + "'").c_str(), known);
    for (const auto& [name, limit] : v->as_object())
      limits.set(name, governance::policy_number(limit, where().c_str(), key + std::string(".") + name));
  }
  void known(const std::vector<const char*>& keys) const {
    governance::check_policy_keys(overrides_, where().c_str(), keys);
  }

 private:
  std::string where() const { return std::string(kFile) + " rule " + rule_; }
  // Both members are references, so a reader must not outlive the rule name and object it was
  // built from; apply_rule keeps it local.
  const std::string& rule_;
  const Object& overrides_;
};

// Each branch first refuses unknown keys, then replaces only the settings present. An object never
// touches the rule's on switch, which keeps its default.
void apply_rule(PolicyRules& p, const std::string& rule, const Object& o) {
  RuleReader r(rule, o);
  if (rule == "RiskCap") {
    r.known({"challenge_above", "block_above"});
    p.risk_cap.challenge_above = r.number("challenge_above", p.risk_cap.challenge_above);
    p.risk_cap.block_above = r.number("block_above", p.risk_cap.block_above);
  } else if (rule == "BudgetCap") {
    r.known({"degrade_above_cents", "max_cents"});
    p.budget_cap.degrade_above_cents = r.integer("degrade_above_cents", p.budget_cap.degrade_above_cents);
    p.budget_cap.max_cents = r.integer("max_cents", p.budget_cap.max_cents);
  } else if (rule == "BlockCapability") {
    r.known({"blocked"});
    p.block_capability.blocked = r.texts("blocked", p.block_capability.blocked);
  } else if (rule == "NoSideEffects") {
    r.known({"side_effects", "sandbox_modes", "challenge_modes"});
    p.no_side_effects.side_effects = r.texts("side_effects", p.no_side_effects.side_effects);
    p.no_side_effects.sandbox_modes = r.texts("sandbox_modes", p.no_side_effects.sandbox_modes);
    p.no_side_effects.challenge_modes = r.texts("challenge_modes", p.no_side_effects.challenge_modes);
  } else if (rule == "RegimeGate") {
    r.known({"blocked_regimes", "challenge_regimes"});
    p.regime_gate.blocked_regimes = r.texts("blocked_regimes", p.regime_gate.blocked_regimes);
    p.regime_gate.challenge_regimes = r.texts("challenge_regimes", p.regime_gate.challenge_regimes);
  } else if (rule == "PositionLimit") {
    r.known({"max_open"});
    p.position_limit.max_open = r.integer("max_open", p.position_limit.max_open);
  } else {
    // Reached only for KillSwitch, because parse_policy_file rejects unknown kinds through
    // switch_of before calling this.
    r.known({"thresholds"});
    r.numbers("thresholds", p.kill_switch.thresholds);
  }
}

// Also serves as the list of known rule kinds: null means the kind is unknown.
bool* switch_of(PolicyRules& p, const std::string& rule) {
  if (rule == "RiskCap") return &p.risk_cap.on;
  if (rule == "BudgetCap") return &p.budget_cap.on;
  if (rule == "BlockCapability") return &p.block_capability.on;
  if (rule == "NoSideEffects") return &p.no_side_effects.on;
  if (rule == "RegimeGate") return &p.regime_gate.on;
  if (rule == "PositionLimit") return &p.position_limit.on;
  if (rule == "KillSwitch") return &p.kill_switch.on;
  return nullptr;
}

// The running verdict: each rule that fires offers its decision.
struct Verdict {
  PolicyVerdict v;
  // Records the rule as evaluated even when it does not fire.
  void apply(const char* rule) { v.applied.emplace_back(rule); }
  void fire(const char* rule, const char* decision, std::string why) {
    // Strictly more severe only: when RiskCap blocks and PositionLimit later also blocks,
    // RiskCap's rule name and message stay.
    if (severity(decision) <= severity(v.decision)) return;
    v.decision = decision;
    v.violated_rule = rule;
    v.message = std::move(why);
  }
};

std::string num(double x) { return format_float(x); }

void check_risk(const PolicyRules::RiskCap& r, const PolicyFacts& f, Verdict& out) {
  // An off rule, or a missing risk score, skips the rule entirely, and it is not listed in
  // applied.
  if (!r.on || !f.risk_score) return;
  out.apply("RiskCap");
  double risk = *f.risk_score;
  // NaN compares false against every bound and would pass both tests below, so it blocks here.
  if (std::isnan(risk)) return out.fire("RiskCap", "block", "risk score is not a number");
  // Strict comparison: a score equal to block_above is not blocked, though it still challenges
  // when above challenge_above.
  if (risk > r.block_above)
    return out.fire("RiskCap", "block", "risk score " + num(risk) + " exceeds the cap " + num(r.block_above));
  if (risk > r.challenge_above)
    out.fire("RiskCap", "challenge",
             "risk score " + num(risk) + " exceeds " + num(r.challenge_above) + "; confirm before acting");
}

void check_budget(const PolicyRules::BudgetCap& r, const PolicyFacts& f, Verdict& out) {
  if (!r.on || !f.est_cost_cents) return;
  out.apply("BudgetCap");
  int64_t total = 0;
  // An overflowing sum blocks and is reported as "beyond range" rather than as a number.
  bool overflow = __builtin_add_overflow(*f.est_cost_cents, f.cumulative_spend_cents, &total);
  std::string spend = overflow ? "beyond range" : std::to_string(total);
  // With 300 estimated and 900 already spent, total is 1200: a max_cents of 1000 blocks; a max of
  // 2000 with degrade_above_cents 1000 degrades.
  if (overflow || total > r.max_cents)
    return out.fire("BudgetCap", "block",
                    "spend would reach " + spend + " cents, over the cap of " + std::to_string(r.max_cents));
  if (total > r.degrade_above_cents)
    out.fire("BudgetCap", "degrade",
             "spend would reach " + spend + " cents, over " + std::to_string(r.degrade_above_cents) +
                 "; use a cheaper way");
}

// Both capability rules need a capability list. When BlockCapability fires, the early return skips
// NoSideEffects, which then does not appear in applied.
void check_capabilities(const PolicyRules& p, const PolicyFacts& f, Verdict& out) {
  if (!f.capabilities) return;
  if (p.block_capability.on) {
    out.apply("BlockCapability");
    for (const std::string& c : *f.capabilities)
      if (contains(p.block_capability.blocked, c))
        return out.fire("BlockCapability", "block", "capability '" + c + "' is blocked");
  }
  const PolicyRules::NoSideEffects& n = p.no_side_effects;
  if (!n.on) return;
  out.apply("NoSideEffects");
  for (const std::string& c : *f.capabilities) {
    if (!contains(n.side_effects, c)) continue;
    // Sandbox modes are checked before challenge modes, so a mode in both lists sandboxes; the
    // first side-effect capability whose mode matches ends the loop.
    if (contains(n.sandbox_modes, f.mode))
      return out.fire("NoSideEffects", "sandbox",
                      "capability '" + c + "' has side effects; run it sandboxed in mode " + f.mode);
    if (contains(n.challenge_modes, f.mode))
      return out.fire("NoSideEffects", "challenge",
                      "capability '" + c + "' has side effects; confirm it in mode " + f.mode);
  }
}

void check_regime(const PolicyRules::RegimeGate& r, const PolicyFacts& f, Verdict& out) {
  if (!r.on || !f.current_regime) return;
  out.apply("RegimeGate");
  const std::string& regime = *f.current_regime;
  // The blocked list is checked first, so a regime named in both lists is blocked.
  if (contains(r.blocked_regimes, regime))
    return out.fire("RegimeGate", "block", "regime '" + regime + "' is closed to new actions");
  if (contains(r.challenge_regimes, regime))
    out.fire("RegimeGate", "challenge", "regime '" + regime + "' asks for confirmation");
}

void check_positions(const PolicyRules::PositionLimit& r, const PolicyFacts& f, Verdict& out) {
  if (!r.on) return;
  out.apply("PositionLimit");
  // Greater-or-equal: with max_open 5 and 5 positions already open, the new action is blocked.
  if (f.open_position_count >= r.max_open)
    out.fire("PositionLimit", "block",
             std::to_string(f.open_position_count) + " open positions reach the limit of " +
                 std::to_string(r.max_open));
}

void check_kill_switch(const PolicyRules::KillSwitch& r, const PolicyFacts& f, Verdict& out) {
  if (!r.on || !f.kill_switch_signals) return;
  out.apply("KillSwitch");
  // Walks the thresholds, not the signals: a signal without a threshold is ignored, a threshold
  // without a signal never fires, and an equal value fires. The first threshold reached ends the
  // loop.
  for (const auto& [signal, limit] : r.thresholds) {
    const Value* value = f.kill_switch_signals->find(signal);
    if (value && value->as_double() >= limit.as_double())
      return out.fire("KillSwitch", "block",
                      "kill switch " + signal + " at " + num(value->as_double()) + " reached its threshold " +
                          num(limit.as_double()));
  }
}

// The text of the policy file, or nullopt when there is none. Anything but
// a regular file is refused, so a FIFO there cannot hold the store.
std::optional<std::string> read_policy_text(const std::string& path) {
  const int fd = open_regular_file(path);
  // Any negative result is treated as no file, so defaults apply.
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every way out, throws included.
  Fd file(fd);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    // A read interrupted by a signal is retried instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError("cannot read " + path + ": " + std::strerror(errno));
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so reading stops soon after passing the cap instead of taking in
    // the whole file.
    if (text.size() > kMaxFileBytes) throw ValueError(path + " is larger than 1 MiB; it cannot be a policy");
  }
  return text;
}

}  // namespace

PolicyRules parse_policy_file(std::string_view text) {
  Value v;
  try {
    v = parse_json_unique_keys(text);  // a repeated rule or setting would silently undo the first
  } catch (const Error& e) {
    throw ValueError(std::string(kFile) + ": " + e.message());
  }
  // A top-level array or scalar is refused here.
  if (!v.is_object()) throw ValueError(std::string(kFile) + " must hold a JSON object keyed by rule kind");
  // Starts from defaults; rule kinds the file does not mention keep their default settings and
  // switch.
  PolicyRules p;
  for (const auto& [rule, setting] : v.as_object()) {
    bool* on = switch_of(p, rule);
    if (!on)
      throw ValueError(std::string(kFile) + ": unknown rule kind '" + rule +
                       "' (known: RiskCap, BudgetCap, BlockCapability, NoSideEffects, RegimeGate, "
                       "PositionLimit, KillSwitch)");
    // A bool only flips the switch; an object only changes settings.
    if (setting.is_bool()) {
      *on = setting.as_bool();
    } else if (setting.is_object()) {
      apply_rule(p, rule, setting.as_object());
    } else {
      throw ValueError(std::string(kFile) + " rule " + rule + " must be true, false or an object of settings");
    }
  }
  return p;
}

PolicyVerdict evaluate_policy(const PolicyRules& rules, const PolicyFacts& facts) {
  // The order decides ties between equally severe rules and the order of the applied list.
  Verdict out;
  check_risk(rules.risk_cap, facts, out);
  check_budget(rules.budget_cap, facts, out);
  check_capabilities(rules, facts, out);
  check_regime(rules.regime_gate, facts, out);
  check_positions(rules.position_limit, facts, out);
  check_kill_switch(rules.kill_switch, facts, out);
  return out.v;
}

std::shared_ptr<const PolicyRules> PolicyFile::current(std::string& source) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::optional<std::string> text = read_policy_text(path_);
  if (!text) {
    // Without a file, the existing defaults object is reused unless there is none yet or the
    // cached rules came from a file (digest_ set).
    if (!rules_ || digest_) rules_ = std::make_shared<const PolicyRules>();
    digest_.reset();
    source = "defaults";
    return rules_;
  }
  // The content decides: a rewrite may keep the size and restore the old
  // modification time (cp -p, rsync -t).
  const Digest digest = sha256(*text);
  source = path_;
  // Unchanged content returns the cached rules without parsing; callers still holding the previous
  // pointer keep the rules they had.
  if (rules_ && digest_ == digest) return rules_;
  try {
    rules_ = std::make_shared<const PolicyRules>(parse_policy_file(*text));
  } catch (const Error& e) {
    rules_.reset();  // a broken file is refused on every check until it is mended
    // Clearing the digest makes the same broken content get parsed again, and refused again,
    // instead of matching a cached digest.
    digest_.reset();
    throw ValueError(e.message() + " (in " + path_ + ")");
  }
  // Stored only after a successful parse, so the digest always matches the cached rules.
  digest_ = digest;
  return rules_;
}

}  // namespace velk
