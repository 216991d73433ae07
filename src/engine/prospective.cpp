// Prospective intentions. An intention is registered pending; its state is
// the target of its newest live transition record:
//   pending -> claimed | cancelled | expired
//   claimed -> completed | cancelled | expired
// completed, cancelled and expired are final. A pending intention whose
// expires_at has passed counts as expired. An intention is eligible at a
// moment when it is pending, its not_before has come, its expires_at has not,
// and the context event carries every tag of its all-list and one of its
// any-list (an empty list asks nothing). Listing claims nothing, and the
// action is data that the engine never runs.
#include <algorithm>

#include "core/errors.h"
#include "core/json.h"
#include "engine/engine_errors.h"
#include "engine/store.h"

namespace velk {
namespace {

using governance::Kind;

// The five state names that refusal treats as known. Only pending and claimed have successors in
// next_states.
constexpr const char* kStates[] = {"pending", "claimed", "completed", "cancelled", "expired"};

// Gives the states a transition may move to. Final states and unknown names get an empty list, and
// transition_prospective then refuses the move.
std::vector<std::string> next_states(const std::string& state) {
  if (state == "pending") return {"claimed", "cancelled", "expired"};
  if (state == "claimed") return {"completed", "cancelled", "expired"};
  return {};
}

// Absent keys read as one shared static null, so callers can test is_null or is_str without
// checking whether the key exists.
const Value& member(const Object& o, const char* key) {
  static const Value kNull;
  const Value* v = o.find(key);
  return v ? *v : kNull;
}

// Only a small-int value counts as a bound; any other type, or an absent key, reads as no bound.
std::optional<int64_t> packed_member(const Object& o, const char* key) {
  const Value& v = member(o, key);
  return v.is_small_int() ? std::optional<int64_t>(v.as_int()) : std::nullopt;
}

// The intention text checked member by member; the packed bounds beside it.
struct Intention {
  Object cue;
  std::optional<int64_t> not_before, expires_at;
  Object parsed;
};

// A missing or null key becomes an empty list, which asks nothing; any other non-list value is
// rejected, naming the key.
List tag_list(const Object& cue, const char* key) {
  const Value& v = member(cue, key);
  if (v.is_null()) return {};
  if (!v.is_list()) throw ValueError(std::string("intention_json: cue.") + key + " must be a list");
  return v.as_list();
}

// Description must be text, action an object, and cue absent or an object. The bounds are packed
// through repack. When both bounds are set, expires_at must lie strictly after not_before, so
// equal values such as 100 and 100 are refused.
Intention read_intention(const std::string& text) {
  Intention in;
  in.parsed = governance::parse_object_argument(text, "intention_json");
  if (!member(in.parsed, "description").is_str())
    throw ValueError("intention_json: description must be a text");
  if (!member(in.parsed, "action").is_object()) throw ValueError("intention_json: action must be an object");
  const Value& cue = member(in.parsed, "cue");
  if (!cue.is_null() && !cue.is_object()) throw ValueError("intention_json: cue must be an object");
  if (cue.is_object()) in.cue = cue.as_object();
  in.not_before = governance::repack(member(in.cue, "not_before"), "intention_json: cue.not_before");
  in.expires_at = governance::repack(member(in.cue, "expires_at"), "intention_json: cue.expires_at");
  if (in.not_before && in.expires_at && *in.expires_at <= *in.not_before)
    throw ValueError("intention_json: cue.expires_at lies at or before cue.not_before");
  // Both tag lists are written back, so the stored cue carries two lists even when the text gave
  // neither.
  in.cue.set("all_context_tags", tag_list(in.cue, "all_context_tags"));
  in.cue.set("any_context_tags", tag_list(in.cue, "any_context_tags"));
  return in;
}

// A non-text tag in a stored cue never matches any context tag.
bool has_tag(const std::vector<std::string>& tags, const Value& wanted) {
  return wanted.is_str() && std::find(tags.begin(), tags.end(), wanted.as_str()) != tags.end();
}

// A cue list as stored; anything but a list asks nothing.
const List& cue_list(const Value& cue, const char* key) {
  static const List kNone;
  const Value* v = cue.get(key);
  return v && v->is_list() ? v->as_list() : kNone;
}

// Every all-tag must be present and, when the any-list is non-empty, at least one any-tag. For
// example, all [a] with any [b, c] matches context [a, c] but neither [a] nor [c].
bool cue_matches(const Value& cue, const std::vector<std::string>& context_tags) {
  for (const Value& tag : cue_list(cue, "all_context_tags"))
    if (!has_tag(context_tags, tag)) return false;
  const List& any = cue_list(cue, "any_context_tags");
  return any.empty() || std::any_of(any.begin(), any.end(), [&](const Value& t) { return has_tag(context_tags, t); });
}

std::string reply(Object o) { return to_json(Value(std::move(o))); }

Error not_an_intention(const std::string& id, const std::string& tenant) {
  return Error("KeyError", "no intention with id '" + id + "' in tenant '" + tenant + "'");
}

// An unknown target is reported together with the full list of states. A final state says it
// accepts nothing. Otherwise the allowed successors are listed, for example "pending; it cannot
// move to completed (allowed: claimed, cancelled, expired)".
std::string refusal(const std::string& id, const std::string& state, const std::string& wanted) {
  bool known = std::any_of(std::begin(kStates), std::end(kStates), [&](const char* s) { return wanted == s; });
  if (!known)
    return "unknown intention state '" + wanted + "' (states: pending, claimed, completed, cancelled, expired)";
  std::vector<std::string> next = next_states(state);
  if (next.empty()) return "intention " + id + " is " + state + ", a final state; it accepts no transition";
  std::string allowed;
  for (const std::string& s : next) allowed += (allowed.empty() ? "" : ", ") + s;
  return "intention " + id + " is " + state + "; it cannot move to " + wanted + " (allowed: " + allowed + ")";
}

}  // namespace

// Scope, tenant and intention text are validated before the write lock is taken. Openness is
// checked again once the lock is held.
std::string Store::register_prospective(const IntentionInput& raw) {
  check_open();
  require_scope(raw.scope);
  if (raw.tenant.empty()) throw ValueError("tenant_id must not be empty");
  Intention intention = read_intention(raw.intention_json);
  std::unique_lock lock(mu_);
  check_open();
  const TenantState* t = catalog_.tenant(raw.tenant);
  check_evidence(t, raw.evidence, "evidence");
  // Checked before writing: if the key already names an intention record, the reply says replayed
  // and takes its state from the stored record instead of assuming pending.
  bool replayed = keyed_record(*db_, t, raw.idempotency_key, Kind::Intention) != 0;
  WriteInput in;
  in.tenant = raw.tenant;
  in.scope = raw.scope;
  in.caused_by = raw.evidence;
  in.actor = raw.actor;
  in.idempotency_key = raw.idempotency_key;
  List evidence(raw.evidence.begin(), raw.evidence.end());
  // The stored payload keeps the normalised cue and the packed bounds, so listing and state checks
  // read them without parsing the text again.
  std::string id = write_governance(
      in, Kind::Intention,
      Object{{"description", member(intention.parsed, "description")},
             {"action", member(intention.parsed, "action")},
             {"cue", intention.cue},
             {"not_before_packed", intention.not_before ? Value(*intention.not_before) : Value()},
             {"expires_at_packed", intention.expires_at ? Value(*intention.expires_at) : Value()},
             {"evidence", std::move(evidence)}});
  const uint32_t seq = catalog_.find(id);
  std::string state = replayed ? prospective_state(*db_, seq, *governance_payload(*db_, seq, Kind::Intention),
                                                   governance::packed_now())
                               : "pending";
  return reply(Object{{"intention_id", id},
                      {"state", state},
                      {"tenant_id", raw.tenant},
                      {"not_before_packed", intention.not_before ? Value(*intention.not_before) : Value()},
                      {"expires_at_packed", intention.expires_at ? Value(*intention.expires_at) : Value()},
                      {"replayed", replayed}});
}

// The state is the to_state of the latest transition child, or pending when there is none. A
// pending intention at or past expires_at reads as expired without any record being written; for
// example, expires 500 at now 500 gives expired.
std::string Store::prospective_state(SqliteDb& db, uint32_t seq, const Object& intention, int64_t now) {
  uint32_t last = latest_child(db, seq, Kind::IntentionTransition);
  std::string state = "pending";
  if (last) {
    const Value& to = member(*governance_payload(db, last, Kind::IntentionTransition), "to_state");
    // A transition whose to_state is not text leaves the state at pending.
    if (to.is_str()) state = to.as_str();
  }
  std::optional<int64_t> expires = packed_member(intention, "expires_at_packed");
  return state == "pending" && expires && now >= *expires ? "expired" : state;
}

// Holds the shared lock and one leased reader for the whole scan. A given context event is checked
// first and must be a live record of this tenant. An unknown tenant or a limit of zero or less
// yields an empty list.
std::string Store::list_eligible_prospective(const EligibleQuery& q) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  List rows;
  const TenantState* t = catalog_.tenant(q.tenant);
  ReaderLease db = lease_reader();
  std::vector<std::string> context_tags;
  if (q.context_event_id) {
    uint32_t seq = catalog_.find(*q.context_event_id);
    if (seq == 0 || !t || catalog_.record(seq).tenant != t->index || catalog_.record(seq).deleted)
      throw ValueError("context_event_id names '" + *q.context_event_id + "', which is no live memory of this tenant");
    context_tags = tags_of(catalog_.record(seq));
  }
  if (t && q.limit > 0) {
    visit_governance_records(*db, *t, Kind::Intention, [&](uint32_t seq, const Object& p) {
      std::optional<int64_t> not_before = packed_member(p, "not_before_packed");
      // Skips an intention whose not_before is still ahead, whose cue the context tags do not
      // satisfy, or whose derived state is not pending, which also drops overdue ones. With no
      // context event the tag list is empty, so only cues that ask nothing match.
      if ((not_before && q.now_packed < *not_before) || !cue_matches(member(p, "cue"), context_tags) ||
          prospective_state(*db, seq, p, q.now_packed) != "pending")
        return true;
      const RecordMeta& r = catalog_.record(seq);
      rows.emplace_back(Object{{"intention_id", r.event_id.str()},
                               {"description", member(p, "description")},
                               {"action", member(p, "action")},
                               {"cue", member(p, "cue")},
                               {"not_before_packed", member(p, "not_before_packed")},
                               {"expires_at_packed", member(p, "expires_at_packed")},
                               {"registered_packed", r.hlc}});
      // The callback's result tells the visit whether to go on. With limit 3, it stops after the
      // third matching intention.
      return rows.size() < static_cast<uint64_t>(q.limit);
    });
  }
  int64_t count = static_cast<int64_t>(rows.size());
  return reply(Object{{"tenant_id", q.tenant},
                      {"now_packed", q.now_packed},
                      {"context_event_id", q.context_event_id ? Value(*q.context_event_id) : Value()},
                      {"count", count},
                      {"intentions", std::move(rows)}});
}

// The intention is found in this tenant first, then an idempotent replay is honoured, and only
// then are the evidence and the move checked. A replay therefore succeeds even after the intention
// has moved on.
std::string Store::transition_prospective(const IntentionTransitionInput& in) {
  check_open();
  if (in.tenant.empty()) throw ValueError("tenant_id must not be empty");
  std::unique_lock lock(mu_);
  check_open();
  const TenantState* t = catalog_.tenant(in.tenant);
  uint32_t seq = governance_record(*db_, in.intention_id, Kind::Intention);
  if (seq == 0 || !t || catalog_.record(seq).tenant != t->index) throw not_an_intention(in.intention_id, in.tenant);
  // A reused key must name the same intention and the same target state, or it is a conflict. When
  // both match, the earlier transition is reported and nothing new is written.
  if (uint32_t earlier = keyed_record(*db_, t, in.idempotency_key, Kind::IntentionTransition)) {
    const Object& p = *governance_payload(*db_, earlier, Kind::IntentionTransition);
    if (member(p, "intention_id") != Value(in.intention_id) || member(p, "to_state") != Value(in.new_state))
      throw engine_error::idempotency_conflict("idempotency key '" + *in.idempotency_key +
                                               "' was already used for another transition (event " +
                                               catalog_.record(earlier).event_id + ")");
    // from_state comes from the stored transition; state echoes the requested new_state, not the
    // intention's present state.
    return reply(Object{{"intention_id", in.intention_id},
                        {"transition_id", catalog_.record(earlier).event_id.str()},
                        {"from_state", member(p, "from_state")},
                        {"state", in.new_state},
                        {"replayed", true}});
  }
  check_evidence(t, in.evidence, "evidence");
  if (in.context_event_id) check_evidence(t, {*in.context_event_id}, "context_event_id");
  // The state is derived at the current clock, so an overdue pending intention counts as expired.
  // Expired has no successors, so it can no longer be claimed.
  std::string state =
      prospective_state(*db_, seq, *governance_payload(*db_, seq, Kind::Intention), governance::packed_now());
  std::vector<std::string> next = next_states(state);
  if (std::find(next.begin(), next.end(), in.new_state) == next.end())
    throw ValueError(refusal(in.intention_id, state, in.new_state));
  WriteInput w;
  w.tenant = in.tenant;
  // The transition takes the intention's scope and lists the intention first among its causes,
  // followed by the evidence.
  w.scope = scope_name(catalog_.record(seq).scope);
  w.mem_type = "artifact";
  w.caused_by = {in.intention_id};
  w.caused_by.insert(w.caused_by.end(), in.evidence.begin(), in.evidence.end());
  w.importance = 0.3;
  w.actor = in.actor;
  w.idempotency_key = in.idempotency_key;
  std::string id = write_governance(
      w, Kind::IntentionTransition,
      Object{{"intention_id", in.intention_id},
             {"from_state", state},
             {"to_state", in.new_state},
             {"evidence", List(in.evidence.begin(), in.evidence.end())},
             {"context_event_id", in.context_event_id ? Value(*in.context_event_id) : Value()}});
  return reply(Object{{"intention_id", in.intention_id},
                      {"transition_id", id},
                      {"from_state", state},
                      {"state", in.new_state},
                      {"replayed", false}});
}

}  // namespace velk
