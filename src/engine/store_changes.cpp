// Changes to stored records: soft delete and supersession. Each updates the
// record's state columns and appends an audit row stamped with the clock, in
// one transaction, before the catalog follows.
#include "core/errors.h"
#include "engine/engine_errors.h"
#include "engine/store.h"

namespace velk {

// Appends one audit row through db_ and opens no transaction of its own. soft_delete and supersede
// call it inside theirs, so the row commits or rolls back together with the state change.
void Store::log_event(uint32_t seq, const char* kind, int64_t at_ms, int64_t hlc, const std::string& detail) {
  db_->prepare("INSERT INTO record_events(seq, kind, at_ms, hlc, detail) VALUES(?, ?, ?, ?, ?)")
      .bind(1, int64_t{seq})
      .bind(2, std::string_view(kind))
      .bind(3, at_ms)
      .bind(4, hlc)
      .bind(5, std::string_view(detail))
      .run();
}

// Changes only the stored column, not the catalog. The logged detail is the reason, a space, then
// the value as std::to_string prints a float with six decimals, so 0.25 becomes "0.250000".
void Store::set_importance(uint32_t seq, float importance, int64_t at_ms, int64_t hlc, const char* why) {
  db_->prepare("UPDATE records SET importance_now = ? WHERE seq = ?")
      .bind(1, double{importance})
      .bind(2, int64_t{seq})
      .run();
  log_event(seq, "importance", at_ms, hlc, std::string(why) + " " + std::to_string(importance));
}

int64_t Store::soft_delete(const std::string& event_id) {
  // The first check fails fast without waiting for the lock. The second catches a close that
  // happened while this call waited.
  check_open();
  std::unique_lock lock(mu_);
  check_open();
  uint32_t seq = catalog_.find(event_id);
  if (seq == 0) throw engine_error::not_found(event_id);
  const RecordMeta& r = catalog_.record(seq);
  // Deleting again writes nothing and returns the time of the first deletion.
  if (r.deleted) return r.deleted_at_ms;
  int64_t hlc = clock_.tick();
  // The stored time is the wall part of this tick, so the column and the audit row agree.
  int64_t at = hlc_wall_ms(hlc);
  Transaction tx(*db_);
  db_->prepare("UPDATE records SET deleted_at_ms = ?, delete_reason = 'forget' WHERE seq = ?")
      .bind(1, at)
      .bind(2, int64_t{seq})
      .run();
  log_event(seq, "delete", at, hlc, "forget");
  tx.commit();
  // The catalog changes only after the commit returns, so a throw from any statement above leaves
  // it as it was.
  catalog_.mark_deleted(seq, at, false);
  return at;
}

int64_t Store::supersede(const std::string& old_id, const std::string& new_id) {
  check_open();
  // Checked before taking the lock, since it needs no stored state.
  if (old_id == new_id) throw ValueError("a memory cannot supersede itself: " + old_id);
  std::unique_lock lock(mu_);
  check_open();
  uint32_t old_seq = catalog_.find(old_id);
  if (old_seq == 0) throw engine_error::not_found(old_id);
  uint32_t new_seq = catalog_.find(new_id);
  if (new_seq == 0) throw engine_error::not_found(new_id);
  const RecordMeta& older = catalog_.record(old_seq);
  const RecordMeta& newer = catalog_.record(new_seq);
  if (older.tenant != newer.tenant)
    throw ValueError("memories " + old_id + " and " + new_id + " belong to different tenants");
  if (older.deleted) throw ValueError("memory " + old_id + " is deleted");
  if (newer.deleted) throw ValueError("memory " + new_id + " is deleted");
  // Only a current record may become a replacement.
  if (newer.superseded_at_ms != 0)
    throw ValueError("memory " + new_id + " is itself superseded and cannot replace another");
  // Repeating the same supersession writes nothing and returns the time already stored.
  if (older.superseded_by == new_seq) return older.superseded_at_ms;
  // A record keeps the time it first stopped being current; a later
  // supersession only names the newer replacement.
  int64_t hlc = clock_.tick();
  // Example: a record superseded by X at 1000 and now by Y keeps 1000, and only superseded_by
  // changes to Y. The event row below still carries this tick's wall time.
  int64_t at = older.superseded_at_ms != 0 ? older.superseded_at_ms : hlc_wall_ms(hlc);
  Transaction tx(*db_);
  // The column stores the event id as text; load_records turns it back into a seq through
  // catalog_.find.
  db_->prepare("UPDATE records SET superseded_at_ms = ?, superseded_by = ? WHERE seq = ?")
      .bind(1, at)
      .bind(2, std::string_view(new_id))
      .bind(3, int64_t{old_seq})
      .run();
  log_event(old_seq, "supersede", hlc_wall_ms(hlc), hlc, new_id);
  tx.commit();
  catalog_.mark_superseded(old_seq, at, new_seq);
  return at;
}

}  // namespace velk
