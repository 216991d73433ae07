// Snapshots name a tenant's point in the store's history: the clock's
// high-water mark and the sequence number of the last record written. A
// rollback to one soft-deletes the tenant's records written after it, and an
// earlier record that one of them superseded is current again. "After" is
// the store's own order of writing, never a record's clock: an import keeps
// the clocks of the store it came from. Rolled-back records stay in the log
// with their audit rows, and the rollback itself is logged.
#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "core/errors.h"
#include "engine/engine_errors.h"
#include "engine/store.h"

namespace velk {
namespace {

// The last record written before a snapshot taken before sequence marks were
// kept. The clock's mark is past every record stored before the snapshot
// (writes tick the clock, opens and imports observe every stored clock), so
// the first record whose clock is beyond it was written after the snapshot,
// and so was every record numbered after that one. Records imported after
// the snapshot but before any such record cannot be told apart and stay.
uint32_t seq_mark_from_clock(const Catalog& catalog, int64_t hlc_mark) {
  for (uint32_t seq = 1; seq <= catalog.max_seq(); ++seq)
    if (catalog.has(seq) && catalog.record(seq).hlc > hlc_mark) return seq - 1;
  return catalog.max_seq();
}

}  // namespace

std::string Store::create_snapshot(const std::string& tenant, const std::string& name,
                                   const std::optional<std::string>& description) {
  check_open();
  if (tenant.empty()) throw ValueError("tenant_id must not be empty");
  std::unique_lock lock(mu_);
  check_open();
  const TenantState* t = catalog_.tenant(tenant);
  std::string id = "snap-" + new_uuid_v4();
  // Every later write ticks the clock past this mark.
  const int64_t mark = clock_.high_water();
  Statement& s = db_->prepare(
      "INSERT INTO snapshots(snapshot_id, tenant, name, description, created_at_wall_ms, hlc_mark, "
      "record_count, seq_mark) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, std::string_view(id))
      .bind(2, std::string_view(tenant))
      .bind(3, std::string_view(name))
      .bind(5, wall_clock_ms())
      .bind(6, mark)
      .bind(7, static_cast<int64_t>(t ? t->live : 0))
      .bind(8, int64_t{catalog_.max_seq()});  // every write and import numbers its records past this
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

int64_t Store::rollback_to_snapshot(const std::string& snapshot_id, const std::string& tenant) {
  check_open();
  // Ids are made in lower case; the id form admits either case.
  std::string id = snapshot_id;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return std::tolower(ch); });
  std::unique_lock lock(mu_);
  check_open();
  std::string owner;
  uint32_t mark = 0;  // the last record written before the snapshot
  {
    Statement& s = db_->prepare("SELECT tenant, hlc_mark, seq_mark FROM snapshots WHERE snapshot_id = ?");
    StatementScope scope(s);
    s.bind(1, std::string_view(id));
    if (!s.step()) throw KeyError("no snapshot with id '" + snapshot_id + "'");
    owner = std::string(s.text(0));
    mark = s.is_null(2) ? seq_mark_from_clock(catalog_, s.int64(1)) : static_cast<uint32_t>(s.int64(2));
  }
  // Another tenant's snapshot is refused without saying whose it is.
  if (owner != tenant)
    throw ValueError("snapshot " + snapshot_id + " belongs to another tenant; nothing was rolled back");
  std::vector<uint32_t> later;
  std::unordered_set<uint32_t> going;
  std::vector<uint32_t> replaced;  // earlier records that a rolled-back record superseded
  if (TenantState* t = catalog_.tenant(tenant)) {
    // A tenant's records stand in the order they were written.
    for (size_t doc = t->docs.size(); doc-- > 0 && t->docs[doc] > mark;) {
      if (catalog_.record(t->docs[doc]).deleted) continue;
      later.push_back(t->docs[doc]);
      going.insert(t->docs[doc]);
    }
    for (uint32_t seq : t->docs) {
      const RecordMeta& r = catalog_.record(seq);
      if (r.superseded_by && going.count(r.superseded_by) && !going.count(seq)) replaced.push_back(seq);
    }
  }
  delete_records(later, "rollback", id, [&](int64_t hlc) {
    db_->prepare("INSERT INTO rollbacks(snapshot_id, tenant, at_ms, hlc, rolled_back) VALUES(?, ?, ?, ?, ?)")
        .bind(1, std::string_view(id))
        .bind(2, std::string_view(tenant))
        .bind(3, hlc_wall_ms(hlc))
        .bind(4, hlc)
        .bind(5, static_cast<int64_t>(later.size()))
        .run();
    for (uint32_t seq : replaced) {
      db_->prepare("UPDATE records SET superseded_at_ms = NULL, superseded_by = NULL WHERE seq = ?")
          .bind(1, int64_t{seq})
          .run();
      log_event(seq, "unsupersede", hlc_wall_ms(hlc), hlc, id);
    }
  });
  for (uint32_t seq : replaced) catalog_.clear_superseded(seq);
  return static_cast<int64_t>(later.size());
}

}  // namespace velk
