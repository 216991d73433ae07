// The pieces every governance operation shares: finding governance records
// by kind, reading the state they imply, checking evidence, and writing a
// new governance record through the ordinary write path.
#include <algorithm>

#include "core/errors.h"
#include "core/json.h"
#include "engine/engine_errors.h"
#include "engine/governance_state.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"

namespace velk {

using governance::Kind;

// The policy file is expected at policy.json inside data_dir; the payload cache starts empty.
std::shared_ptr<GovernanceState> make_governance_state(const std::string& data_dir) {
  return std::make_shared<GovernanceState>(data_dir);
}

// Returns the parsed payload only when the record carries kind's reserved tag and its payload's
// "kind" names that kind, else null. A tag the catalog has never interned (find_tag below 0) means
// no record can be of that kind.
std::shared_ptr<const Object> Store::governance_payload(SqliteDb& db, uint32_t seq, Kind kind) {
  const RecordMeta& r = catalog_.record(seq);
  int64_t tag = catalog_.find_tag(governance::tag_of(kind));
  if (tag < 0 || std::find(r.tags.begin(), r.tags.end(), static_cast<uint32_t>(tag)) == r.tags.end())
    return nullptr;
  std::shared_ptr<const Object> payload = governance_->payloads.find(seq, r.event_id);
  if (!payload) {
    // A record that only borrows the tag (an ordinary memory tagged by
    // hand) has no governance payload and is no governance record.
    Value parsed;
    try {
      parsed = parse_json(payload_of(db, seq));
    } catch (const Error&) {
      return nullptr;
    }
    if (!parsed.is_object()) return nullptr;
    // Any object payload is cached, whatever its kind member; the kind check below runs on hits
    // and misses alike, so a payload naming another kind is cached yet still rejected.
    payload = governance_->payloads.keep(seq, r.event_id, std::move(parsed.as_object()));
  }
  const Value* k = payload->find("kind");
  return k && k->is_str() && k->as_str() == governance::name_of(kind) ? payload : nullptr;
}

uint32_t Store::governance_record(SqliteDb& db, const std::string& event_id, Kind kind) {
  uint32_t seq = catalog_.find(event_id);
  // Seq 0 is the not-found value; a record that is not current also gives 0, so callers treat 0
  // alone as absent.
  if (seq == 0 || !catalog_.record(seq).current()) return 0;
  return governance_payload(db, seq, kind) ? seq : 0;
}

uint32_t Store::latest_child(SqliteDb& db, uint32_t seq, Kind kind) {
  uint32_t latest = 0;
  // Keeps the largest live matching child seq, or 0 when none matches. Example: children 4, 9 and
  // 7 with 9 deleted give 7.
  for (uint32_t child : catalog_.record(seq).children)
    if (child > latest && !catalog_.record(child).deleted && governance_payload(db, child, kind)) latest = child;
  return latest;
}

uint32_t Store::first_child(SqliteDb& db, uint32_t seq, Kind kind) {
  uint32_t first = 0;
  // first == 0 admits the first match, after which only smaller seqs replace it; hypotheses use
  // this so the earliest resolution is the one that counts.
  for (uint32_t child : catalog_.record(seq).children)
    if ((first == 0 || child < first) && !catalog_.record(child).deleted && governance_payload(db, child, kind))
      first = child;
  return first;
}

void Store::check_evidence(const TenantState* t, const std::vector<std::string>& ids, const char* argument) const {
  for (const std::string& id : ids) {
    uint32_t seq = catalog_.find(id);
    // An id fails when unknown, deleted or of another tenant; with no tenant at all (t null), any
    // non-empty list fails.
    if (seq == 0 || !t || catalog_.record(seq).tenant != t->index || catalog_.record(seq).deleted)
      throw ValueError(std::string(argument) + " names '" + id + "', which is no live memory of this tenant");
  }
}

uint32_t Store::keyed_record(SqliteDb& db, const TenantState* t, const std::optional<std::string>& key, Kind kind) {
  // No tenant or no key means no earlier write; an empty key counts as none, as write_governance
  // also drops it.
  if (!t || !key || key->empty()) return 0;
  auto it = t->idempotency.find(*key);
  if (it == t->idempotency.end()) return 0;
  // A key held by a record that is no governance record of this kind is a conflict; a match
  // returns the earlier record's seq.
  if (!governance_payload(db, it->second, kind))
    throw engine_error::idempotency_conflict("idempotency key '" + *key + "' was already used for event " +
                                             catalog_.record(it->second).event_id + ", which is no " +
                                             governance::name_of(kind));
  return it->second;
}

std::string Store::write_governance(WriteInput in, Kind kind, Object payload) {
  // The caller's members are merged under the kind member, which governance_payload later checks
  // against the requested Kind.
  Object body{{"kind", governance::name_of(kind)}};
  for (auto& [key, value] : payload) body.set(key, std::move(value));
  in.payload = to_json(Value(body));
  // The reserved tag goes ahead of any caller tags.
  in.tags.insert(in.tags.begin(), governance::tag_of(kind));
  // The lists as the database gives them back, so the chain hash computed
  // now is the one a verification recomputes.
  in.tags = decode_string_list(encode_string_list(in.tags));
  in.caused_by = decode_string_list(encode_string_list(in.caused_by));
  if (in.idempotency_key && in.idempotency_key->empty()) in.idempotency_key.reset();
  // Called with the store's exclusive lock already held, as write_hypothesis and
  // resolve_hypothesis do.
  std::string id = write_locked(in, features_of(in.payload, in.tags), embedder_ != nullptr);
  uint32_t seq = catalog_.find(id);
  // Caches the body just written so a later listing need not read it back; an entry already
  // present for this id is left as it is.
  if (!governance_->payloads.find(seq, id)) governance_->payloads.keep(seq, id, std::move(body));
  return id;
}

void Store::visit_governance_records(SqliteDb& db, const TenantState& t, Kind kind,
                                     const std::function<bool(uint32_t, const Object&)>& visit) {
  int64_t tag = catalog_.find_tag(governance::tag_of(kind));
  if (tag < 0) return;
  // Visits the tenant's records in t.docs order and stops as soon as visit returns false; records
  // that are not current or lack the tag are skipped before any payload is read.
  for (uint32_t seq : t.docs) {
    const RecordMeta& r = catalog_.record(seq);
    if (!r.current() || std::find(r.tags.begin(), r.tags.end(), static_cast<uint32_t>(tag)) == r.tags.end())
      continue;
    std::shared_ptr<const Object> payload = governance_payload(db, seq, kind);
    if (payload && !visit(seq, *payload)) return;
  }
}

}  // namespace velk
