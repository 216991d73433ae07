// Hypotheses. A hypothesis is pending until a resolution record names it
// (validated or invalidated, citing a live outcome record of the same
// tenant), or expired once its packed deadline has passed unresolved. All
// three outcomes are final: a resolved hypothesis is not resolved again and
// an expired one is not resolved at all. The pending list runs soonest
// deadline first, hypotheses without a deadline last, each group in the
// order written.
#include <algorithm>

#include "core/errors.h"
#include "core/json.h"
#include "engine/store.h"

namespace velk {
namespace {

using governance::Kind;

// A missing member becomes a JSON null, so output rows always carry the key.
Value member_or_null(const Object& o, const char* key) {
  const Value* v = o.find(key);
  return v ? *v : Value();
}

// Only a small integer counts as a deadline; null or any other value means none, so the hypothesis
// never expires.
std::optional<int64_t> deadline_of(const Object& hypothesis) {
  const Value* v = hypothesis.find("resolution_deadline_packed");
  return v && v->is_small_int() ? std::optional<int64_t>(v->as_int()) : std::nullopt;
}

// Expired only strictly after the deadline: with deadline 1000 and now 1000 it is still pending,
// at 1001 it has expired.
bool expired(const Object& hypothesis, int64_t now) {
  std::optional<int64_t> deadline = deadline_of(hypothesis);
  return deadline && now > *deadline;
}

}  // namespace

std::string Store::write_hypothesis(const HypothesisInput& in) {
  check_open();
  // The input checks run before the lock is taken, so a malformed argument fails without waiting
  // on writers.
  if (in.tenant.empty()) throw ValueError("tenant_id must not be empty");
  require_scope(in.scope);
  Value expected = governance::parse_argument(in.expected_outcome_json, "expected_outcome_json");
  governance::check_confidence(in.confidence);
  std::unique_lock lock(mu_);
  // Checked again under the lock, since the store may have closed while this call waited.
  check_open();
  WriteInput w;
  w.tenant = in.tenant;
  w.scope = in.scope;
  Object body{{"prediction", in.prediction}, {"expected_outcome", std::move(expected)}};
  // An absent deadline or confidence is stored as an explicit null, so every hypothesis payload
  // has both members.
  body.set("resolution_deadline_packed", in.deadline_packed ? Value(*in.deadline_packed) : Value());
  body.set("confidence", in.confidence ? Value(*in.confidence) : Value());
  return write_governance(w, Kind::Hypothesis, std::move(body));
}

std::string Store::resolve_hypothesis(const std::string& hypothesis_id, const std::string& outcome_id,
                                      const std::string& status) {
  check_open();
  if (status != "validated" && status != "invalidated")
    throw ValueError("status must be 'validated' or 'invalidated', got '" + status + "'");
  std::unique_lock lock(mu_);
  check_open();
  // Zero covers unknown ids, records that are not hypotheses and records that are not current.
  uint32_t seq = governance_record(*db_, hypothesis_id, Kind::Hypothesis);
  if (seq == 0) throw Error("KeyError", "no hypothesis with id '" + hypothesis_id + "'");
  const RecordMeta& h = catalog_.record(seq);
  uint32_t outcome = catalog_.find(outcome_id);
  // The outcome must be a different, live record of the hypothesis's tenant; citing the hypothesis
  // itself is rejected.
  if (outcome == 0 || outcome == seq || catalog_.record(outcome).tenant != h.tenant || catalog_.record(outcome).deleted)
    throw ValueError("outcome_id names '" + outcome_id + "', which is no live record of the hypothesis's tenant");
  // Any live resolution child makes the outcome final; the message reports the earliest one's
  // status, or "?" when that member is not a string.
  if (uint32_t earlier = first_child(*db_, seq, Kind::Resolution)) {
    const Value& was = member_or_null(*governance_payload(*db_, earlier, Kind::Resolution), "status");
    throw ValueError("hypothesis " + hypothesis_id + " was already resolved as " +
                     (was.is_str() ? was.as_str() : "?") + " (resolution " + catalog_.record(earlier).event_id +
                     ")");
  }
  const Object& p = *governance_payload(*db_, seq, Kind::Hypothesis);
  // Checked after the resolution test, so a hypothesis resolved before its deadline reports as
  // already resolved rather than expired.
  if (expired(p, governance::packed_now()))
    throw ValueError("hypothesis " + hypothesis_id + " expired unresolved at its deadline " +
                     std::to_string(*deadline_of(p)) + "; an expired hypothesis is not resolved");
  WriteInput w;
  // The resolution goes to the hypothesis's own tenant and scope.
  w.tenant = catalog_.tenant_at(h.tenant).name;
  w.scope = scope_name(h.scope);
  w.mem_type = "artifact";
  // Naming both ids makes the resolution a child of the hypothesis, which is how first_child finds
  // it later.
  w.caused_by = {hypothesis_id, outcome_id};
  // Its low importance does not expose it to gc_sweep, which protects every record carrying a
  // governance tag.
  w.importance = 0.3;
  return write_governance(w, Kind::Resolution,
                          Object{{"hypothesis_id", hypothesis_id}, {"outcome_id", outcome_id}, {"status", status}});
}

Object Store::hypothesis_status(const std::string& hypothesis_id) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ReaderLease db = lease_reader();
  uint32_t seq = governance_record(*db, hypothesis_id, Kind::Hypothesis);
  if (seq == 0) return Object{{"found", false}, {"hypothesis_id", hypothesis_id}};
  const Object& p = *governance_payload(*db, seq, Kind::Hypothesis);
  // Starts from the deadline alone; a resolution found below overrides the status, so a resolved
  // hypothesis reports its resolution even after its deadline.
  Object out{{"found", true},
             {"status", expired(p, governance::packed_now()) ? "expired" : "pending"},
             {"hypothesis_id", hypothesis_id},
             {"tenant_id", catalog_.tenant_at(catalog_.record(seq).tenant).name},
             {"prediction", member_or_null(p, "prediction")},
             {"confidence", member_or_null(p, "confidence")},
             {"resolution_deadline_packed", member_or_null(p, "resolution_deadline_packed")},
             {"resolution_id", Value()},
             {"outcome_id", Value()}};
  if (uint32_t resolved = first_child(*db, seq, Kind::Resolution)) {
    const Object& r = *governance_payload(*db, resolved, Kind::Resolution);
    out.set("status", member_or_null(r, "status"));
    out.set("resolution_id", catalog_.record(resolved).event_id.str());
    out.set("outcome_id", member_or_null(r, "outcome_id"));
  }
  return out;
}

List Store::list_pending_hypotheses(const std::string& tenant, int64_t limit) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  List rows;
  const TenantState* t = catalog_.tenant(tenant);
  // An unknown tenant or a limit of zero or less gives an empty list without leasing a reader.
  if (!t || limit <= 0) return rows;
  ReaderLease db = lease_reader();
  // Read once, so every hypothesis in one listing is judged against the same instant.
  const int64_t now = governance::packed_now();
  struct Pending {
    std::optional<int64_t> deadline;
    uint32_t seq;
    const Object* payload;
  };
  // The cached payloads outlive the visit: an entry is replaced only when its
  // sequence number comes to name another record, which takes the store's
  // exclusive lock, and this listing holds it shared.
  std::vector<Pending> pending;
  visit_governance_records(*db, *t, Kind::Hypothesis, [&](uint32_t seq, const Object& p) {
    std::optional<int64_t> deadline = deadline_of(p);
    // Same boundary as expired(): pending while now is at or before the deadline and no live
    // resolution child exists.
    if ((!deadline || now <= *deadline) && !first_child(*db, seq, Kind::Resolution))
      pending.push_back(Pending{deadline, seq, &p});
    return true;
  });
  std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    // Dated hypotheses come before undated ones, earlier deadlines first; ties and the undated
    // group fall back to seq. Example: deadline 50 at seq 9, deadline 20 at seq 12 and none at seq
    // 3 list as 12, 9, 3.
    if (a.deadline.has_value() != b.deadline.has_value()) return a.deadline.has_value();
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
  });
  // The limit is applied after sorting, so the rows kept are the soonest due, not the first
  // visited.
  if (pending.size() > static_cast<uint64_t>(limit)) pending.resize(static_cast<size_t>(limit));
  rows.reserve(pending.size());
  for (const Pending& h : pending) {
    Object row;
    row.reserve(4);
    row.set("event_id", catalog_.record(h.seq).event_id.str());
    row.set("confidence", member_or_null(*h.payload, "confidence"));
    row.set("resolution_deadline_packed", h.deadline ? Value(*h.deadline) : Value());
    row.set("prediction", member_or_null(*h.payload, "prediction"));
    rows.emplace_back(std::move(row));
  }
  return rows;
}

}  // namespace velk
