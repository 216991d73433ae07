// Reading records: the tenant-scoped lookup, the newest-first listing, and
// the record mapping every reading operation answers with.
#include "core/errors.h"
#include "engine/engine_errors.h"
#include "engine/long_lists.h"
#include "engine/numbers.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"

namespace velk {
// Gives an empty string when no row has this seq.
std::string Store::payload_of(SqliteDb& db, uint32_t seq) {
  Statement& s = db.prepare("SELECT payload FROM records WHERE seq = ?");
  StatementScope scope(s);
  s.bind(1, int64_t{seq});
  return s.step() ? std::string(s.text(0)) : std::string();
}

// Takes the connection as a parameter so that readers can pass their leased one. A record the
// catalog knows but the database lacks raises store_corrupt.
Object Store::record_value(SqliteDb& db, uint32_t seq) {
  const RecordMeta& r = catalog_.record(seq);
  Statement& s = db.prepare("SELECT payload, caused_by, actor FROM records WHERE seq = ?");
  StatementScope scope(s);
  s.bind(1, int64_t{seq});
  if (!s.step()) throw engine_error::store_corrupt("record " + r.event_id + " is missing from the database");
  List tags, caused_by;
  for (uint32_t id : r.tags) tags.emplace_back(catalog_.tag_name(id));
  std::string joined;
  for (std::string& parent : decode_string_list(stored_list(db, s.text(1), joined)))
    caused_by.emplace_back(std::move(parent));
  Object o;
  o.reserve(16);  // every field below, and the three a ranked record adds
  o.set("event_id", r.event_id.str());
  o.set("payload", std::string(s.text(0)));
  o.set("tags", std::move(tags));
  o.set("caused_by", std::move(caused_by));
  o.set("importance", rounded(r.importance, 4));
  o.set("ts", r.ts_ms);
  o.set("actor", std::string(s.text(2)));
  o.set("tenant_id", catalog_.tenant_at(r.tenant).name);
  o.set("scope", scope_name(r.scope));
  o.set("mem_type", mem_type_name(r.mem_type));
  o.set("write_ts_packed", r.hlc);
  if (r.superseded_at_ms != 0) {
    // Null when the replacement's event id was not found in the catalog, which gives seq 0.
    o.set("superseded_by", r.superseded_by ? Value(catalog_.record(r.superseded_by).event_id) : Value());
    o.set("superseded_at_ms", r.superseded_at_ms);
  }
  return o;
}

// Unknown, deleted and other-tenant ids all give the same null Value, so a caller cannot tell
// which case applied.
Value Store::get_scoped(const std::string& event_id, const std::string& tenant) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ++lookups_;
  uint32_t seq = catalog_.find(event_id);
  if (seq == 0) return Value();
  const RecordMeta& r = catalog_.record(seq);
  if (r.deleted || catalog_.tenant_at(r.tenant).name != tenant) return Value();
  // A reader is leased only once the catalog checks under the shared lock have passed.
  ReaderLease db = lease_reader();
  return record_value(*db, seq);
}

List Store::query(const std::string& tenant, const std::optional<std::string>& scope, int64_t limit) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ++queries_;
  List out;
  const TenantState* t = catalog_.tenant(tenant);
  // An unknown tenant or a limit of zero or less gives an empty list.
  if (!t || limit <= 0) return out;
  std::optional<Scope> wanted;
  // An absent or empty scope matches every scope. Any other text must name a valid scope.
  if (scope && !scope->empty()) wanted = require_scope(*scope);
  std::vector<uint32_t> picked;
  // Walks the tenant's docs from the last one appended back to the first, skipping deleted records
  // and other scopes. Example: docs [5, 7, 9] with 9 deleted and limit 2 give 7 and then 5.
  for (size_t doc = t->docs.size(); doc-- > 0 && picked.size() < static_cast<uint64_t>(limit);) {
    const RecordMeta& r = catalog_.record(t->docs[doc]);
    if (r.deleted || (wanted && r.scope != *wanted)) continue;
    picked.push_back(t->docs[doc]);
  }
  // Payloads are read only for the picked seqs, in newest-first order.
  ReaderLease db = lease_reader();
  out.reserve(picked.size());
  for (uint32_t seq : picked) out.emplace_back(record_value(*db, seq));
  return out;
}

}  // namespace velk
