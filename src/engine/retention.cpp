// Retention. A memory's retention state is active until a retention change
// record names it; then it is the target of the newest live one. The states
// are active, cold (kept, flagged for review) and archived (kept, flagged as
// no longer needed); none takes a memory out of recall or out of the log.
// Any state may move to any other, with evidence and an actor, except that a
// pinned memory stays active. Salience explains itself from what the store
// already knows: importance, recency, use in recall feedback and replay,
// causal descendants and the pin.
#include <cmath>

#include "core/errors.h"
#include "core/json.h"
#include "engine/engine_errors.h"
#include "engine/numbers.h"
#include "engine/store.h"
#include "engine/text_format.h"

namespace velk {
namespace {

using governance::Kind;

// The only state names transition_retention accepts. An unrecorded state is reported as "active".
constexpr const char* kStates[] = {"active", "cold", "archived"};
// This is a double so that dividing a millisecond age by it gives fractional days.
constexpr double kDayMs = 86400000.0;

// Defaults: a 30-day recency half-life, "cold" suggested below 0.35, and "archived" suggested
// below 0.15.
struct SaliencePolicy {
  double half_life_days = 30.0;
  double cold_below = 0.35;
  double archive_below = 0.15;
};

// Keys other than the three named are rejected, and absent keys keep their defaults. If
// archive_below equals cold_below, "cold" can never be suggested. A half-life of 0 or less is
// refused because it is the divisor of the age.
SaliencePolicy salience_policy(const std::optional<std::string>& text) {
  const char* arg = "policy_json";
  Object o = governance::parse_policy_argument(text, arg);
  governance::check_policy_keys(o, arg, {"half_life_days", "cold_below", "archive_below"});
  SaliencePolicy p;
  if (const Value* v = o.find("half_life_days")) p.half_life_days = governance::policy_number(*v, arg, "half_life_days");
  if (const Value* v = o.find("cold_below")) p.cold_below = governance::policy_number(*v, arg, "cold_below");
  if (const Value* v = o.find("archive_below")) p.archive_below = governance::policy_number(*v, arg, "archive_below");
  if (p.half_life_days <= 0) throw ValueError("policy_json: 'half_life_days' must be above 0");
  if (p.archive_below > p.cold_below) throw ValueError("policy_json: 'archive_below' must not exceed 'cold_below'");
  return p;
}

// 0 for none, approaching 1 as the count grows: 1, 2, 3 give 0.5, 0.75, 0.875.
double saturating(int64_t count) { return 1.0 - std::pow(0.5, static_cast<double>(count)); }

// The same KeyError covers an unknown id, an id in another tenant, and a deleted memory.
Error no_memory(const std::string& id, const std::string& tenant) {
  return Error("KeyError", "no memory with event id '" + id + "' in tenant '" + tenant + "'");
}

}  // namespace

std::string Store::assess_salience(const std::string& event_id, const std::string& tenant,
                                   const std::optional<std::string>& policy_json) {
  // The policy is parsed before taking the lock, so a malformed policy fails without waiting on
  // it.
  SaliencePolicy policy = salience_policy(policy_json);
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  const TenantState* t = catalog_.tenant(tenant);
  uint32_t seq = catalog_.find(event_id);
  if (seq == 0 || !t || catalog_.record(seq).tenant != t->index || catalog_.record(seq).deleted)
    throw no_memory(event_id, tenant);
  const RecordMeta& r = catalog_.record(seq);
  ReaderLease db = lease_reader();

  // Uses are the record's logged 'importance' and 'replay' events. Each replay cycle that
  // rehearses the memory adds one.
  int64_t uses = 0;
  {
    Statement& s = (*db).prepare(
        "SELECT COUNT(*) FROM record_events WHERE seq = ? AND kind IN ('importance', 'replay')");
    StatementScope scope(s);
    s.bind(1, int64_t{seq});
    if (s.step()) uses = s.int64(0);
  }
  int64_t descendants = 0;
  // Only direct children count, and deleted children and children carrying a governance tag are
  // excluded, so retention change records do not raise the salience of the memory they change.
  for (uint32_t child : r.children) {
    const RecordMeta& c = catalog_.record(child);
    bool governance_child = false;
    for (uint32_t tag : c.tags) governance_child = governance_child || governance::is_governance_tag(catalog_.tag_name(tag));
    descendants += !c.deleted && !governance_child;
  }
  const int64_t now = wall_clock_ms();
  // Age runs from the later of the write and the last replay, clamped at 0. With the default
  // half-life, 30 days gives recency 0.5.
  double age_days = std::max(0.0, (now - std::max(r.ts_ms, r.last_replayed_ms)) / kDayMs);
  double recency = std::pow(0.5, age_days / policy.half_life_days);
  // Pinned memories score exactly 1. Otherwise the weights sum to 1. Example: importance 0.5, age
  // 30 days, 1 use and no descendants give 0.2 + 0.125 + 0.075 = 0.40, which suggests active.
  double salience = r.pinned() ? 1.0
                               : 0.4 * r.importance + 0.25 * recency + 0.15 * saturating(uses) +
                                     0.2 * saturating(descendants);
  const char* suggested = r.pinned() || salience >= policy.cold_below ? "active"
                          : salience >= policy.archive_below        ? "cold"
                                                                     : "archived";
  // The current state is the to_state of the newest retention change child. A missing or
  // non-string value reads as "active". The suggestion is only reported, never applied.
  uint32_t last = latest_child(*db, seq, Kind::RetentionChange);
  const Value* state = last ? governance_payload(*db, last, Kind::RetentionChange)->find("to_state") : nullptr;
  std::string explanation = "importance " + two_decimals(r.importance) + ", last written or replayed " +
                            age_label(std::max(r.ts_ms, r.last_replayed_ms), now) + ", used " +
                            std::to_string(uses) + " times in recall feedback or replay, " +
                            std::to_string(descendants) + " causal descendants" +
                            (r.pinned() ? ", pinned" : "") + ": salience " + two_decimals(salience) +
                            ", suggests " + suggested;
  return to_json(Object{
      {"event_id", event_id},
      {"tenant_id", tenant},
      {"state", state && state->is_str() ? *state : Value("active")},
      {"suggested_state", suggested},
      {"salience", rounded(salience, 4)},
      {"pinned", r.pinned()},
      {"signals", Object{{"importance", rounded(r.importance, 4)},
                         {"recency", rounded(recency, 4)},
                         {"recall_use", rounded(saturating(uses), 4)},
                         {"causal_descendants", rounded(saturating(descendants), 4)}}},
      {"evidence", Object{{"age_days", rounded(age_days, 2)}, {"recall_uses", uses}, {"descendants", descendants}}},
      {"explanation", explanation},
  });
}

// The state name and non-empty evidence are validated before locking, so bad input is refused
// without contention.
std::string Store::transition_retention(const RetentionInput& in) {
  check_open();
  bool known = false;
  for (const char* s : kStates) known = known || in.new_state == s;
  if (!known) throw ValueError("unknown retention state '" + in.new_state + "' (states: active, cold, archived)");
  if (in.evidence.empty())
    throw ValueError("a retention change needs evidence: name at least one event id that supports it");
  std::unique_lock lock(mu_);
  check_open();
  const TenantState* t = catalog_.tenant(in.tenant);
  uint32_t seq = catalog_.find(in.event_id);
  if (seq == 0 || !t || catalog_.record(seq).tenant != t->index || catalog_.record(seq).deleted)
    throw no_memory(in.event_id, in.tenant);
  const RecordMeta& r = catalog_.record(seq);
  // This builds the reply for both a fresh change and an idempotent replay, which differ in change
  // id, from_state and the replayed flag.
  auto answer = [&](const std::string& change_id, const Value& from, bool replayed) {
    return to_json(Object{{"event_id", in.event_id}, {"change_id", change_id}, {"from_state", from},
                          {"state", in.new_state}, {"actor", in.actor},
                          {"evidence", List(in.evidence.begin(), in.evidence.end())}, {"replayed", replayed}});
  };
  // A key already used for a retention change replays it only if it named the same memory and
  // target state. Otherwise the call is a conflict. This runs before the state checks, so a retry
  // after success returns the earlier change instead of "already in that state".
  if (uint32_t earlier = keyed_record(*db_, t, in.idempotency_key, Kind::RetentionChange)) {
    const Object& p = *governance_payload(*db_, earlier, Kind::RetentionChange);
    const Value* id = p.find("event_id");
    const Value* to = p.find("to_state");
    if (!id || *id != Value(in.event_id) || !to || *to != Value(in.new_state))
      throw engine_error::idempotency_conflict("idempotency key '" + *in.idempotency_key +
                                               "' was already used for another retention change (event " +
                                               catalog_.record(earlier).event_id + ")");
    const Value* from = p.find("from_state");
    return answer(catalog_.record(earlier).event_id, from ? *from : Value(), true);
  }
  // Evidence ids are checked against the tenant only for a new change.
  check_evidence(t, in.evidence, "evidence");
  uint32_t last = latest_child(*db_, seq, Kind::RetentionChange);
  const Value* stored = last ? governance_payload(*db_, last, Kind::RetentionChange)->find("to_state") : nullptr;
  std::string state = stored && stored->is_str() ? stored->as_str() : "active";
  if (state == in.new_state) throw ValueError("memory " + in.event_id + " is already " + state);
  // Because this check follows the same-state check, a pinned memory cannot be moved at all here,
  // even back to active from a recorded cold or archived state.
  if (r.pinned())
    throw ValueError("memory " + in.event_id + " is pinned and stays active; unpin it before moving it to " +
                     in.new_state);
  // The change record takes the memory's scope and is caused by the memory and every evidence id.
  // It stores the key, so a retry finds it through keyed_record.
  WriteInput w;
  w.tenant = in.tenant;
  w.scope = scope_name(r.scope);
  w.mem_type = "artifact";
  w.caused_by = {in.event_id};
  w.caused_by.insert(w.caused_by.end(), in.evidence.begin(), in.evidence.end());
  w.importance = 0.3;
  w.actor = in.actor;
  w.idempotency_key = in.idempotency_key;
  std::string id = write_governance(w, Kind::RetentionChange,
                                    Object{{"event_id", in.event_id},
                                           {"from_state", state},
                                           {"to_state", in.new_state},
                                           {"evidence", List(in.evidence.begin(), in.evidence.end())}});
  return answer(id, state, false);
}

}  // namespace velk
