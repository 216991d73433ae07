// Snapshots name a tenant's point in the store's history: the clock's
// high-water mark and the sequence number of the last record written. A
// rollback to one soft-deletes the tenant's records written after it, and an
// earlier record that one of them superseded is current again. "After" is
// the store's own order of writing, never a record's clock: an import keeps
// the clocks of the store it came from. Rolled-back records stay in the log
// with their audit rows, and the rollback itself is logged.
#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "engine/engine_errors.h"
#include "engine/store.h"

namespace velk {
namespace {

// Records written after a snapshot go back a batch at a time.
constexpr size_t kRollbackBatch = kDeleteBatch;

}  // namespace

std::string Store::create_snapshot(const std::string& tenant, const std::string& name,
                                   const std::optional<std::string>& description) {
  check_open();
  if (tenant.empty()) throw ValueError("tenant_id must not be empty");
  std::unique_lock lock(mu_);
  check_open();
  const TenantState* t = catalog_.tenant(tenant);
  std::string id = "snap-" + new_uuid_v4();
  // Every later write ticks the clock past this mark, and numbers its
  // records past the sequence mark, as does an import (one under way into
  // this tenant numbered its records already, and has not brought them in).
  const int64_t mark = clock_.high_water();
  auto importing = importing_.find(tenant);
  const uint32_t seq_mark = importing == importing_.end() ? catalog_.max_seq() : importing->second - 1;
  Statement& s = db_->prepare(
      "INSERT INTO snapshots(snapshot_id, tenant, name, description, created_at_wall_ms, hlc_mark, "
      "record_count, seq_mark) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, std::string_view(id))
      .bind(2, std::string_view(tenant))
      .bind(3, std::string_view(name))
      .bind(5, wall_clock_ms())
      .bind(6, mark)
      .bind(7, static_cast<int64_t>(t ? t->live : 0))
      .bind(8, int64_t{seq_mark});
  if (description) s.bind(4, std::string_view(*description));
  s.run();
  return id;
}

List Store::list_snapshots(const std::string& tenant) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ReaderLease db = lease_reader();
  Statement& s = (*db).prepare(
      "SELECT snapshot_id, name, description, created_at_wall_ms, record_count, hlc_mark FROM snapshots "
      "WHERE tenant = ? ORDER BY created_at_wall_ms, hlc_mark, snapshot_id");
  StatementScope scope(s);
  s.bind(1, std::string_view(tenant));
  List out;
  while (s.step()) {
    out.emplace_back(Object{{"snapshot_id", std::string(s.text(0))},
                            {"name", std::string(s.text(1))},
                            {"description", s.is_null(2) ? Value() : Value(std::string(s.text(2)))},
                            {"created_at_wall_ms", s.int64(3)},
                            {"record_count", s.int64(4)},
                            {"hlc_mark_packed", s.int64(5)},
                            {"tenant_id", tenant}});
  }
  return out;
}

void Store::delete_records(const std::vector<uint32_t>& seqs, const char* reason, const std::string& detail,
                           const std::function<void(int64_t hlc)>& in_transaction) {
  int64_t hlc = clock_.tick();
  int64_t at = hlc_wall_ms(hlc);
  Transaction tx(*db_);
  if (in_transaction) in_transaction(hlc);
  for (uint32_t seq : seqs) {
    db_->prepare("UPDATE records SET deleted_at_ms = ?, delete_reason = ? WHERE seq = ?")
        .bind(1, at)
        .bind(2, std::string_view(reason))
        .bind(3, int64_t{seq})
        .run();
    log_event(seq, reason, at, hlc, detail);
  }
  tx.commit();
  for (uint32_t seq : seqs) catalog_.mark_deleted(seq, at, false);
}

// The last record written before a snapshot taken before sequence marks
// were kept. The clock's mark is past every record stored before the
// snapshot (writes tick the clock, opens and imports observe every stored
// clock), so the first record whose clock is beyond it was written after the
// snapshot, and so was every record numbered after that one. Records
// imported after the snapshot but before any such record cannot be told
// apart and stay. Read in slices.
uint32_t Store::seq_mark_from_clock(int64_t hlc_mark) {
  for (uint32_t seq = 1;;) {
    std::shared_lock lock = read_slice();
    for (LockSlice slice; !slice.over(); ++seq) {
      if (seq > catalog_.max_seq()) return catalog_.max_seq();
      if (catalog_.has(seq) && catalog_.record(seq).hlc > hlc_mark) return seq - 1;
    }
  }
}

// What a rollback hides, judged in read slices: the tenant's live records
// after the mark, newest first, and for each the earlier records it
// superseded, which are current again once it goes.
struct Store::RollbackPlan {
  std::vector<uint32_t> later;
  std::unordered_map<uint32_t, std::vector<uint32_t>> replaced;  // superseding record -> what it replaced
};

Store::RollbackPlan Store::plan_rollback(const std::string& tenant, uint32_t mark) {
  RollbackPlan plan;
  std::unordered_set<uint32_t> going;
  // A tenant's records stand in the order they were written.
  size_t doc = SIZE_MAX;
  for (bool done = false; !done;) {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(tenant);
    if (!t) return plan;
    if (doc == SIZE_MAX) doc = t->docs.size();
    for (LockSlice slice; !(done = doc == 0 || t->docs[doc - 1] <= mark) && !slice.over();) {
      const uint32_t seq = t->docs[--doc];
      if (catalog_.record(seq).deleted) continue;
      plan.later.push_back(seq);
      going.insert(seq);
    }
  }
  if (going.empty()) return plan;
  for (size_t next = 0, end = SIZE_MAX; next < end;) {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(tenant);
    if (end == SIZE_MAX) end = t->docs.size();
    for (LockSlice slice; next < end && !slice.over(); ++next) {
      const uint32_t seq = t->docs[next];
      const uint32_t by = catalog_.record(seq).superseded_by;
      if (by && going.count(by) && !going.count(seq)) plan.replaced[by].push_back(seq);
    }
  }
  return plan;
}

int64_t Store::rollback_to_snapshot(const std::string& snapshot_id, const std::string& tenant) {
  check_open();
  // Ids are made in lower case; the id form admits either case.
  std::string id = snapshot_id;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::tolower(ch); });
  std::string owner;
  std::optional<uint32_t> mark;  // the last record written before the snapshot
  int64_t hlc_mark = 0;
  {
    std::shared_lock lock = read_slice();
    ReaderLease db = lease_reader();
    Statement& s = (*db).prepare("SELECT tenant, hlc_mark, seq_mark FROM snapshots WHERE snapshot_id = ?");
    StatementScope scope(s);
    s.bind(1, std::string_view(id));
    if (!s.step()) throw KeyError("no snapshot with id '" + snapshot_id + "'");
    owner = std::string(s.text(0));
    hlc_mark = s.int64(1);
    if (!s.is_null(2)) mark = static_cast<uint32_t>(s.int64(2));
  }
  // Another tenant's snapshot is refused without saying whose it is.
  if (owner != tenant)
    throw ValueError("snapshot " + snapshot_id + " belongs to another tenant; nothing was rolled back");
  const RollbackPlan plan = plan_rollback(tenant, mark ? *mark : seq_mark_from_clock(hlc_mark));
  // Each batch judges its records again: one deleted meanwhile is left as
  // it is, and an earlier record comes back only while the one going still
  // replaces it. The rollback is recorded with the last batch.
  int64_t hidden = 0;
  size_t next = 0;
  do {
    std::unique_lock lock = write_slice();
    std::vector<uint32_t> batch, restored;
    for (; next < plan.later.size() && batch.size() < kRollbackBatch; ++next) {
      const uint32_t seq = plan.later[next];
      if (catalog_.record(seq).deleted) continue;
      batch.push_back(seq);
      if (auto it = plan.replaced.find(seq); it != plan.replaced.end())
        for (uint32_t earlier : it->second)
          if (catalog_.record(earlier).superseded_by == seq) restored.push_back(earlier);
    }
    hidden += static_cast<int64_t>(batch.size());
    const bool last = next == plan.later.size();
    delete_records(batch, "rollback", id, [&](int64_t hlc) {
      if (last)
        db_->prepare("INSERT INTO rollbacks(snapshot_id, tenant, at_ms, hlc, rolled_back) VALUES(?, ?, ?, ?, ?)")
            .bind(1, std::string_view(id))
            .bind(2, std::string_view(tenant))
            .bind(3, hlc_wall_ms(hlc))
            .bind(4, hlc)
            .bind(5, hidden)
            .run();
      for (uint32_t seq : restored) {
        db_->prepare("UPDATE records SET superseded_at_ms = NULL, superseded_by = NULL WHERE seq = ?")
            .bind(1, int64_t{seq})
            .run();
        log_event(seq, "unsupersede", hlc_wall_ms(hlc), hlc, id);
      }
    });
    for (uint32_t seq : restored) catalog_.clear_superseded(seq);
  } while (next < plan.later.size());
  return hidden;
}

}  // namespace velk
