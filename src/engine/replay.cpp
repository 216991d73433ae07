// Replay consolidation. A plan picks the memories most worth rehearsing:
// important ones, ones left alone for a long time, and well-connected ones,
// at most a few per subject. Running a cycle rehearses them (a small
// importance lift and a replay time) and writes an immutable receipt record
// that names them as its causes, all in one transaction.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/json.h"
#include "engine/engine_errors.h"
#include "engine/numbers.h"
#include "engine/payload_text.h"
#include "engine/store.h"
#include "engine/text_format.h"

namespace velk {
namespace {

// Records carrying this tag are cycle receipts: plan_replay never rehearses them, and
// run_replay_cycle uses the tag to tell whether an earlier record under the same idempotency key
// was a receipt.
constexpr const char* kReceiptTag = "replay-receipt";
// One day in milliseconds, used both as the minimum gap between two rehearsals of a memory and as
// the unit for the idle days printed in plan lines.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// Staleness half-life: a memory idle 7 days gets staleness 0.5, and one idle 14 days gets 0.75.
constexpr double kIdleHalfLifeMs = 7.0 * kDayMs;
// Each rehearsal adds 0.05 to importance, capped at kLiftCeiling: 0.50 becomes 0.55, 0.87 becomes
// 0.90, and 0.92 stays 0.92.
constexpr float kRehearsalLift = 0.05f;
constexpr float kLiftCeiling = 0.9f;  // rehearsal never pins a memory
// At most 12 cycles per tenant in any sliding 60-second window; run_replay_cycle enforces this
// through the tenant's replay_cycles_ms queue.
constexpr size_t kCyclesPerMinute = 12;

// Whether the record carries the tag whose id is `tag` (-1: a tag no record has).
bool carries(const RecordMeta& r, int64_t tag) {
  // The tag >= 0 test comes before the cast, so a missing tag (-1) never wraps to a large unsigned
  // id that could match something.
  return tag >= 0 && std::count(r.tags.begin(), r.tags.end(), static_cast<uint32_t>(tag));
}

// The subject is the name of the record's first tag that is not the pin tag, so a record whose
// only tag is the pin tag, or that has no tags, is grouped under "(untagged)" for the per-subject
// cap.
std::string subject_of(const Catalog& catalog, const RecordMeta& r) {
  for (uint32_t tag : r.tags)
    if (catalog.tag_name(tag) != kPinTag) return catalog.tag_name(tag);
  return "(untagged)";
}

// Pinned records and records already at or above the ceiling keep their importance unchanged, so
// rehearsal can only raise importance and never raises it past 0.9.
float lifted(const RecordMeta& r) {
  if (r.pinned() || r.importance >= kLiftCeiling) return r.importance;
  return std::min(kLiftCeiling, r.importance + kRehearsalLift);
}

// The caller passes importance as text, so the preview shows the current value and a finished
// cycle shows "before -> after". Idle is printed in whole days, truncated: 3.9 days prints as 3d.
// The link count here includes deleted neighbours, unlike the connectivity used in scoring.
std::string plan_line(size_t i, const ReplayCandidate& c, const RecordMeta& r, const std::string& payload,
                      const std::string& importance) {
  size_t links = r.parents.size() + r.children.size();
  int64_t idle = c.idle_ms;
  return "\n" + std::to_string(i) + ". [" + two_decimals(c.score) + "] subject=" + c.subject +
         " · importance " + importance + " · idle " + std::to_string(idle / kDayMs) + "d · " +
         std::to_string(links) + " causal link" + (links == 1 ? "" : "s") + " — id=" + r.event_id + "\n   " +
         one_line(payload_headline(payload), 160);
}

// The receipt record of a cycle: what was rehearsed, with which scores and
// importance, under which limits; its causes are the rehearsed memories.
WriteInput receipt_for(const Catalog& catalog, const ReplayInput& in,
                       const std::vector<ReplayCandidate>& plan, const std::vector<float>& before,
                       const std::vector<float>& after, uint64_t scanned, int64_t now) {
  // before[i] and after[i] line up with plan[i]. Each listed candidate is also named in caused_by,
  // which links the receipt to every rehearsed memory.
  WriteInput receipt;
  List listed;
  for (size_t i = 0; i < plan.size(); ++i) {
    const std::string& id = catalog.record(plan[i].seq).event_id;
    listed.emplace_back(Object{{"event_id", id},
                               {"score", rounded(plan[i].score, 4)},
                               {"subject", plan[i].subject},
                               {"importance_before", rounded(before[i], 4)},
                               {"importance_after", rounded(after[i], 4)}});
    receipt.caused_by.push_back(id);
  }
  Object body{{"kind", "replay_receipt"},
              {"summary", "Replay cycle consolidated " + std::to_string(plan.size()) + " memories"},
              {"actor", in.actor},
              {"executed_at_ms", now},
              {"scanned", static_cast<int64_t>(scanned)},
              {"params", Object{{"max_candidates", in.max_candidates},
                                {"max_per_subject", in.max_per_subject},
                                {"min_score", in.min_score},
                                {"scan_limit", in.scan_limit}}},
              {"candidates", std::move(listed)}};
  receipt.tenant = in.tenant;
  receipt.mem_type = "artifact";
  receipt.payload = to_json(Value(std::move(body)));
  receipt.tags = {kReceiptTag, "consolidation"};
  receipt.importance = 0.3;
  receipt.actor = in.actor;
  // Only a non-empty key is stored, so an empty key leaves the receipt without one and does not
  // claim a slot in the tenant's idempotency index.
  if (in.idempotency_key && !in.idempotency_key->empty()) receipt.idempotency_key = in.idempotency_key;
  return receipt;
}

}  // namespace

// scanned counts only current records visited, and the scan stops once it reaches scan_limit.
// Non-current records are skipped without counting, so a scan_limit of 0 or less visits nothing.
std::vector<ReplayCandidate> Store::plan_replay(const TenantState& t, const ReplayInput& in,
                                                uint64_t& scanned) const {
  const int64_t now = wall_clock_ms();
  scanned = 0;
  std::vector<ReplayCandidate> scored;
  const int64_t receipt_tag = catalog_.find_tag(kReceiptTag);
  // The post-decrement walks t.docs from its last index down to 0 without unsigned underflow.
  for (size_t doc = t.docs.size(); doc-- > 0 && static_cast<int64_t>(scanned) < in.scan_limit;) {
    uint32_t seq = t.docs[doc];
    const RecordMeta& r = catalog_.record(seq);
    if (!r.current()) continue;
    ++scanned;
    // Ephemeral memories, memories rehearsed within the last day, and receipts are counted as
    // scanned but never scored.
    if (r.mem_type == MemType::Ephemeral || now - r.last_replayed_ms < kDayMs || carries(r, receipt_tag))
      continue;
    // Idle time runs from the later of the write time and the last rehearsal. It is clamped at 0
    // so a timestamp ahead of the clock cannot make staleness negative.
    int64_t idle = std::max<int64_t>(0, now - std::max(r.ts_ms, r.last_replayed_ms));
    double staleness = 1.0 - std::pow(0.5, static_cast<double>(idle) / kIdleHalfLifeMs);
    size_t links = 0;
    // Only live (non-deleted) parents and children count. Connectivity is links/3, capped at 1, so
    // three or more live links give the full 0.2.
    for (const IdList* list : {&r.parents, &r.children})
      for (uint32_t other : *list) links += !catalog_.record(other).deleted;
    double connectivity = std::min(1.0, static_cast<double>(links) / 3.0);
    // The weights sum to 1. Example: importance 0.8, idle 7 days, and 2 live links give 0.4 + 0.15
    // + 0.133 ≈ 0.68.
    double score = 0.5 * clamp01(r.importance) + 0.3 * staleness + 0.2 * connectivity;
    if (score >= in.min_score) scored.push_back({seq, score, subject_of(catalog_, r), idle});
  }
  // A stable sort keeps scan order among equal scores, so ties resolve the same way on every call.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ReplayCandidate& a, const ReplayCandidate& b) { return a.score > b.score; });
  std::vector<ReplayCandidate> plan;
  std::unordered_map<std::string, int64_t> per_subject;
  for (const ReplayCandidate& c : scored) {
    if (static_cast<int64_t>(plan.size()) >= in.max_candidates) break;
    // The counter is incremented before the comparison. With max_per_subject 2, the third
    // candidate of a subject counts 3 and is skipped, while lower-scoring candidates of other
    // subjects can still enter. With max_per_subject 0, none enter.
    if (++per_subject[c.subject] > in.max_per_subject) continue;
    plan.push_back(c);
  }
  return plan;
}

// This is a read-only preview under the shared lock. check_open runs again after locking to catch
// a store closed while this call waited. An unknown tenant yields an empty plan with 0 scanned.
std::string Store::select_replay_candidates(const ReplayInput& in) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  std::string head = "Replay plan for tenant '" + in.tenant + "'";
  const TenantState* t = catalog_.tenant(in.tenant);
  uint64_t scanned = 0;
  std::vector<ReplayCandidate> plan = t ? plan_replay(*t, in, scanned) : std::vector<ReplayCandidate>{};
  if (plan.empty())
    return head + ": no candidates at or above min score " + two_decimals(in.min_score) + " (" +
           std::to_string(scanned) + " memories scanned).";
  ReaderLease db = lease_reader();
  std::string out = head + ": " + std::to_string(plan.size()) + " candidate" + (plan.size() == 1 ? "" : "s") +
                    " from " + std::to_string(scanned) + " memories scanned (min score " +
                    two_decimals(in.min_score) + ", at most " + std::to_string(in.max_per_subject) +
                    " per subject). Nothing was changed; run the cycle (execute=true) to consolidate.";
  for (size_t i = 0; i < plan.size(); ++i) {
    const RecordMeta& r = catalog_.record(plan[i].seq);
    out += plan_line(i + 1, plan[i], r, payload_of(*db, plan[i].seq), two_decimals(r.importance));
  }
  return out;
}

// The exclusive lock is needed because this mutates the tenant's rate-limit queue, the catalog and
// the database.
std::string Store::run_replay_cycle(const ReplayInput& in) {
  check_open();
  std::unique_lock lock(mu_);
  check_open();
  std::string head = "Replay cycle for tenant '" + in.tenant + "'";
  TenantState* t = catalog_.tenant(in.tenant);
  if (!t) return head + ": nothing to consolidate (no memories); no receipt written.";
  // The idempotency check runs before the rate limit, so retrying a recorded cycle returns the
  // earlier receipt without using up one of the 12 slots.
  if (in.idempotency_key && !in.idempotency_key->empty()) {
    auto it = t->idempotency.find(*in.idempotency_key);
    if (it != t->idempotency.end()) {
      // Writes and receipts share a tenant's keys: a key that stored an
      // ordinary memory names no cycle.
      const RecordMeta& earlier = catalog_.record(it->second);
      // If no receipt tag exists yet, find_tag gives -1, carries returns false, and the key is
      // treated as belonging to an ordinary memory.
      if (!carries(earlier, catalog_.find_tag(kReceiptTag)))
        throw engine_error::idempotency_conflict("idempotency key '" + *in.idempotency_key +
                                                 "' was already used for event " + earlier.event_id +
                                                 ", which is not a replay receipt");
      return head + ": already recorded under idempotency key '" + *in.idempotency_key + "' as receipt " +
             earlier.event_id + "; nothing was repeated.";
    }
  }
  const int64_t now = wall_clock_ms();
  // Timestamps older than 60 s are dropped first. If 12 remain, this cycle is refused.
  while (!t->replay_cycles_ms.empty() && now - t->replay_cycles_ms.front() > 60000)
    t->replay_cycles_ms.pop_front();
  if (t->replay_cycles_ms.size() >= kCyclesPerMinute)
    throw engine_error::rate_limited("replay cycles for tenant '" + in.tenant + "' are limited to " +
                                     std::to_string(kCyclesPerMinute) + " a minute; try again shortly");
  // The slot is taken before planning, so a cycle that finds nothing to consolidate still counts
  // against the limit.
  t->replay_cycles_ms.push_back(now);
  uint64_t scanned = 0;
  std::vector<ReplayCandidate> plan = plan_replay(*t, in, scanned);
  if (plan.empty())
    return head + ": nothing to consolidate (no candidates at or above min score " +
           two_decimals(in.min_score) + " among " + std::to_string(scanned) +
           " memories scanned); no receipt written.";

  // Importance is captured before any change, so the receipt and the output can show both values.
  std::vector<float> before, after;
  for (const ReplayCandidate& candidate : plan) {
    before.push_back(catalog_.record(candidate.seq).importance);
    after.push_back(lifted(catalog_.record(candidate.seq)));
  }
  // The receipt's executed_at_ms is the wall clock, while the row updates and events use `at`,
  // which is derived from the hybrid clock tick.
  WriteInput receipt = receipt_for(catalog_, in, plan, before, after, scanned, now);
  int64_t hlc = clock_.tick();
  int64_t at = hlc_wall_ms(hlc);
  // The callback runs the per-candidate updates within the receipt's write, so the receipt and the
  // rehearsals are stored together.
  std::string receipt_id =
      write_locked(receipt, features_of(receipt.payload, receipt.tags), embedder_ != nullptr, [&] {
        for (size_t i = 0; i < plan.size(); ++i) {
          // This sets importance_now, not the importance column, which keeps the originally
          // written value. The logged "replay" event is one that assess_salience counts as a use.
          db_->prepare("UPDATE records SET importance_now = ?, last_replayed_ms = ? WHERE seq = ?")
              .bind(1, double{after[i]})
              .bind(2, at)
              .bind(3, int64_t{plan[i].seq})
              .run();
          log_event(plan[i].seq, "replay", at, hlc, "importance " + std::to_string(after[i]));
        }
      });
  // The in-memory catalog is updated only after write_locked returns. If the write throws, the
  // catalog keeps the old importance and replay time.
  for (size_t i = 0; i < plan.size(); ++i) {
    RecordMeta& r = catalog_.record(plan[i].seq);
    r.importance = after[i];
    r.last_replayed_ms = at;
  }

  ReaderLease db = lease_reader();
  std::string out = head + ": consolidated " + std::to_string(plan.size()) + " memor" +
                    (plan.size() == 1 ? "y" : "ies") + " from " + std::to_string(scanned) +
                    " scanned; receipt " + receipt_id + " written by " + in.actor + ".";
  for (size_t i = 0; i < plan.size(); ++i) {
    const RecordMeta& r = catalog_.record(plan[i].seq);
    out += plan_line(i + 1, plan[i], r, payload_of(*db, plan[i].seq),
                     two_decimals(before[i]) + " -> " + two_decimals(after[i]));
  }
  return out;
}

}  // namespace velk
