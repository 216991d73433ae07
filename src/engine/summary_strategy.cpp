// A summary's gc strategy applied to the records it covers: left alone,
// importance halved, or soft-deleted (archived), pinned records never.
//
// The changes commit a batch at a time, the first with the summary itself.
// Until the last one, summaries_pending holds the last covered record
// reached, so a call killed half-way leaves a bucket that the next summarize
// of the tenant finishes, with the strategy the summary was written with.
// Each batch reads that progress again under the lock: two calls finishing
// one summary never change a record twice.
#include <algorithm>
#include <optional>

#include "core/errors.h"
#include "engine/summary_plan.h"

namespace velk {
namespace {

constexpr float kCompactionFactor = 0.5f;
constexpr size_t kStrategyBatch = 100;  // covered records changed per lock hold

constexpr const char* kStrategyNames[] = {"additive_overlay", "tiered_compaction", "tombstone_archive"};

// The last covered record a summary's strategy has reached; none once it
// has reached them all.
std::optional<uint32_t> strategy_progress(SqliteDb& db, uint32_t tenant_index, const std::string& key) {
  Statement& s = db.prepare("SELECT done_through FROM summaries_pending WHERE tenant_idx = ? AND summary_key = ?");
  StatementScope scope(s);
  s.bind(1, int64_t{tenant_index}).bind(2, std::string_view(key));
  if (!s.step()) return std::nullopt;
  return static_cast<uint32_t>(s.int64(0));
}

// Notes the last covered record reached, or drops the note once all are.
void note_progress(SqliteDb& db, uint32_t tenant_index, const std::string& key, GcStrategy strategy,
                   std::optional<uint32_t> through) {
  if (!through) {
    db.prepare("DELETE FROM summaries_pending WHERE tenant_idx = ? AND summary_key = ?")
        .bind(1, int64_t{tenant_index})
        .bind(2, std::string_view(key))
        .run();
    return;
  }
  db.prepare("INSERT OR REPLACE INTO summaries_pending(tenant_idx, summary_key, strategy, done_through) "
             "VALUES(?, ?, ?, ?)")
      .bind(1, int64_t{tenant_index})
      .bind(2, std::string_view(key))
      .bind(3, std::string_view(gc_strategy_name(strategy)))
      .bind(4, int64_t{*through})
      .run();
}

}  // namespace

GcStrategy require_gc_strategy(const std::string& name) {
  for (size_t i = 0; i < std::size(kStrategyNames); ++i)
    if (name == kStrategyNames[i]) return static_cast<GcStrategy>(i);
  throw ValueError("invalid gc_strategy '" + name +
                   "': expected one of 'additive_overlay', 'tiered_compaction', 'tombstone_archive'");
}

const char* gc_strategy_name(GcStrategy strategy) { return kStrategyNames[static_cast<int>(strategy)]; }

std::vector<std::pair<uint32_t, float>> Store::apply_strategy(uint32_t tenant_index, const SummaryPlan& plan,
                                                              GcStrategy strategy, size_t& next, int64_t hlc) {
  std::vector<std::pair<uint32_t, float>> changed;
  if (strategy == GcStrategy::AdditiveOverlay) next = plan.seqs.size();
  // Never a pinned record, nor one deleted since the summary was planned.
  for (; next < plan.seqs.size() && changed.size() < kStrategyBatch; ++next) {
    const RecordMeta& r = catalog_.record(plan.seqs[next]);
    if (!r.pinned() && !r.deleted) changed.emplace_back(plan.seqs[next], r.importance * kCompactionFactor);
  }
  const int64_t at = hlc_wall_ms(hlc);
  for (const auto& [seq, lowered] : changed) {
    if (strategy == GcStrategy::TieredCompaction) {
      set_importance(seq, lowered, at, hlc, "summarized");
      continue;
    }
    db_->prepare("UPDATE records SET deleted_at_ms = ?, delete_reason = 'archived' WHERE seq = ?")
        .bind(1, at)
        .bind(2, int64_t{seq})
        .run();
    log_event(seq, "delete", at, hlc, "archived into " + plan.key);
  }
  note_progress(*db_, tenant_index, plan.key, strategy,
                next == plan.seqs.size() ? std::nullopt : std::optional<uint32_t>(plan.seqs[next - 1]));
  return changed;
}

void Store::catalog_strategy(const std::vector<std::pair<uint32_t, float>>& changed, GcStrategy strategy,
                             int64_t hlc) {
  for (const auto& [seq, lowered] : changed) {
    if (strategy == GcStrategy::TombstoneArchive)
      catalog_.mark_deleted(seq, hlc_wall_ms(hlc), false);
    else
      catalog_.record(seq).importance = lowered;
  }
}

uint64_t Store::finish_strategy(const std::string& tenant, const SummaryPlan& plan, GcStrategy strategy,
                                size_t next) {
  uint64_t reached = 0;
  for (bool done = false; !done;) {
    std::unique_lock lock = write_slice();
    const TenantState* t = catalog_.tenant(tenant);
    const std::optional<uint32_t> through = t ? strategy_progress(*db_, t->index, plan.key) : std::nullopt;
    if (!through) break;  // finished by another call
    while (next < plan.seqs.size() && plan.seqs[next] <= *through) ++next;
    const size_t from = next;
    const int64_t hlc = clock_.tick();
    Transaction tx(*db_);
    const std::vector<std::pair<uint32_t, float>> changed = apply_strategy(t->index, plan, strategy, next, hlc);
    tx.commit();
    catalog_strategy(changed, strategy, hlc);
    reached += next - from;
    done = next == plan.seqs.size();
  }
  return reached;
}

Store::FinishedSummaries Store::finish_pending_strategies(const std::string& tenant) {
  std::vector<std::pair<SummaryPlan, GcStrategy>> pending;
  {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(tenant);
    if (!t) return {};
    ReaderLease db = lease_reader();
    Statement& s =
        (*db).prepare("SELECT summary_key, strategy, done_through FROM summaries_pending WHERE tenant_idx = ?");
    StatementScope scope(s);
    s.bind(1, int64_t{t->index});
    while (s.step()) {
      SummaryPlan plan;
      plan.key = std::string(s.text(0));
      const uint32_t through = static_cast<uint32_t>(s.int64(2));
      // A summary forgotten or rolled back since has nothing left to finish:
      // its row goes with an empty batch.
      auto summary = t->idempotency.find(plan.key);
      if (summary != t->idempotency.end() && !catalog_.record(summary->second).deleted)
        for (uint32_t seq : catalog_.record(summary->second).parents)
          if (seq > through) plan.seqs.push_back(seq);
      pending.emplace_back(std::move(plan), require_gc_strategy(std::string(s.text(1))));
    }
  }
  FinishedSummaries out;
  for (auto& [plan, strategy] : pending) {
    std::sort(plan.seqs.begin(), plan.seqs.end());
    if (const uint64_t reached = finish_strategy(tenant, plan, strategy, 0)) {
      out.keys.push_back(plan.key);
      out.records += reached;
    }
  }
  return out;
}

}  // namespace velk
