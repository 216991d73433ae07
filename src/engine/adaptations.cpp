// Adaptation proposals and human decisions. A proposal waits as
// pending_approval until a decision record names it; the first live one
// decides it (approved or rejected) and no second decision is taken. The
// operator of a decision is recorded as the caller claims it: the engine
// cannot tell who is at the other end of the call.
#include <algorithm>

#include "core/errors.h"
#include "core/json.h"
#include "core/unicode.h"
#include "engine/store.h"

namespace velk {
namespace {

using governance::Kind;

// An absent member becomes null, so output objects always carry the key.
Value member_or_null(const Object& o, const char* key) {
  const Value* v = o.find(key);
  return v ? *v : Value();
}

// "?" stands in for an absent or non-text member, so the error message below stays readable.
std::string str_or(const Object& o, const char* key) {
  const Value* v = o.find(key);
  return v && v->is_str() ? v->as_str() : std::string("?");
}

Value optional_number(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

List texts_value(const std::vector<std::string>& v) { return List(v.begin(), v.end()); }

}  // namespace

// All argument checks run before the exclusive lock is taken. Missing evidence counts as an empty
// list, which becomes both caused_by and the payload's "evidence".
std::string Store::propose_adaptation(const ProposalInput& in) {
  check_open();
  if (in.tenant.empty()) throw ValueError("tenant_id must not be empty");
  require_scope(in.scope);
  Object proposal = governance::parse_object_argument(in.proposal_json, "proposal_json");
  governance::check_confidence(in.confidence);
  const Value* kind = proposal.find("kind");
  // proposal_kind is copied only when it is non-empty text; anything else is stored as null.
  Value proposal_kind = kind && kind->is_str() && !kind->as_str().empty() ? *kind : Value();
  std::unique_lock lock(mu_);
  // Checked again under the lock, since the store may have closed while this call waited for it.
  check_open();
  std::vector<std::string> evidence = in.evidence.value_or(std::vector<std::string>{});
  check_evidence(catalog_.tenant(in.tenant), evidence, "evidence_event_ids");
  WriteInput w;
  w.tenant = in.tenant;
  w.scope = in.scope;
  w.caused_by = evidence;
  return write_governance(w, Kind::Proposal,
                          Object{{"proposal_kind", proposal_kind},
                                 {"proposal", std::move(proposal)},
                                 {"confidence", optional_number(in.confidence)},
                                 {"evidence", texts_value(evidence)}});
}

std::string Store::record_hitl_decision(const DecisionInput& in) {
  check_open();
  if (in.decision != "approved" && in.decision != "rejected")
    throw ValueError("decision must be 'approved' or 'rejected', got '" + in.decision + "'");
  if (strip(in.operator_id).empty()) throw ValueError("operator must name the person who decides");
  std::unique_lock lock(mu_);
  check_open();
  uint32_t seq = governance_record(*db_, in.proposal_id, Kind::Proposal);
  if (seq == 0) throw Error("KeyError", "no adaptation proposal with id '" + in.proposal_id + "'");
  // The first decision child of the proposal blocks any later one. The error names the earlier
  // outcome, its operator and its event id. Because this check and the write both happen under the
  // exclusive lock, two callers cannot both decide the same proposal.
  if (uint32_t earlier = first_child(*db_, seq, Kind::Decision)) {
    const Object& d = *governance_payload(*db_, earlier, Kind::Decision);
    throw ValueError("proposal " + in.proposal_id + " was already " + str_or(d, "decision") + " by " +
                     str_or(d, "operator") + " (decision " + catalog_.record(earlier).event_id +
                     "); a proposal is decided once");
  }
  const RecordMeta& r = catalog_.record(seq);
  WriteInput w;
  // The decision takes the proposal's tenant and scope, not the caller's, and its caused_by names
  // the proposal.
  w.tenant = catalog_.tenant_at(r.tenant).name;
  w.scope = scope_name(r.scope);
  w.mem_type = "artifact";
  w.caused_by = {in.proposal_id};
  w.importance = 0.3;
  w.actor = in.operator_id;
  return write_governance(w, Kind::Decision,
                          Object{{"proposal_id", in.proposal_id},
                                 {"decision", in.decision},
                                 {"operator", in.operator_id},
                                 {"rationale", in.rationale ? Value(*in.rationale) : Value()}});
}

Object Store::adaptation_decision_status(const std::string& proposal_id) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ReaderLease db = lease_reader();
  uint32_t seq = governance_record(*db, proposal_id, Kind::Proposal);
  if (seq == 0) return Object{{"found", false}, {"proposal_id", proposal_id}};
  const Object& p = *governance_payload(*db, seq, Kind::Proposal);
  // The defaults describe an undecided proposal; when a decision exists, its fields overwrite
  // status and the three nulls below.
  Object out{{"found", true},
             {"status", "pending_approval"},
             {"proposal_id", proposal_id},
             {"tenant_id", catalog_.tenant_at(catalog_.record(seq).tenant).name},
             {"proposal_kind", member_or_null(p, "proposal_kind")},
             {"confidence", member_or_null(p, "confidence")},
             {"decision_id", Value()},
             {"operator", Value()},
             {"rationale", Value()}};
  if (uint32_t decided = first_child(*db, seq, Kind::Decision)) {
    const Object& d = *governance_payload(*db, decided, Kind::Decision);
    // status takes the decision's own "decision" value ("approved" or "rejected" as recorded), or
    // null if that member is absent.
    out.set("status", member_or_null(d, "decision"));
    out.set("decision_id", catalog_.record(decided).event_id.str());
    out.set("operator", member_or_null(d, "operator"));
    out.set("rationale", member_or_null(d, "rationale"));
  }
  return out;
}

List Store::list_pending_adaptations(const std::string& tenant, int64_t limit) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  List rows;
  const TenantState* t = catalog_.tenant(tenant);
  // A limit of zero or below, or an unknown tenant, gives an empty list without leasing a reader.
  if (!t || limit <= 0) return rows;
  ReaderLease db = lease_reader();
  visit_governance_records(*db, *t, Kind::Proposal, [&](uint32_t seq, const Object& p) {
    // Returning true skips a decided proposal and keeps the visit going.
    if (first_child(*db, seq, Kind::Decision)) return true;
    Object row;
    row.reserve(3);
    row.set("event_id", catalog_.record(seq).event_id.str());
    row.set("confidence", member_or_null(p, "confidence"));
    row.set("proposal_kind", member_or_null(p, "proposal_kind"));
    rows.emplace_back(std::move(row));
    // Returning false stops the visit once limit rows are collected: with a limit of 2, it stops
    // right after the second undecided proposal.
    return rows.size() < static_cast<uint64_t>(limit);
  });
  return rows;
}

}  // namespace velk
