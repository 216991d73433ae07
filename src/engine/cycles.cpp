// Cycle archives: the causal neighbourhood of a root memory, walked through
// causes and effects within the root's tenant, and its structural replay.
#include <algorithm>
#include <deque>
#include <unordered_map>

#include "engine/chain_verify.h"
#include "engine/long_lists.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"

namespace velk {

// The result of one walk, shared by load_cycle and replay_cycle; when `found` is false every other
// field stays empty.
struct Store::Cycle {
  bool found = false;
  std::string tenant;
  int64_t depth_used = 0;
  std::vector<uint32_t> seqs;  // by write time, oldest first
  // Each record's decoded caused_by list as stored, including causes in other tenants and ids that
  // name no record.
  std::unordered_map<uint32_t, std::vector<std::string>> caused_by;
  std::unordered_map<uint32_t, std::string> actor;
  int64_t cross_tenant = 0;  // causes named in another tenant
};

// Walks breadth first from the root through parents and children, skipping deleted records, then
// sorts what it reached and reads each record's causes and actor from the database.
Store::Cycle Store::walk_cycle(SqliteDb& db, const std::string& root_event_id, int64_t max_depth) {
  Cycle c;
  uint32_t root = catalog_.find(root_event_id);
  if (root == 0 || catalog_.record(root).deleted) return c;
  c.found = true;
  c.tenant = catalog_.tenant_at(catalog_.record(root).tenant).name;
  // A negative depth counts as 0, which yields the root alone; a depth of 2 yields the root, its
  // direct links and theirs.
  c.depth_used = std::max<int64_t>(max_depth, 0);
  // Causal links in the catalog never cross tenants, so the walk stays in
  // the root's tenant by construction.
  std::unordered_map<uint32_t, int64_t> depth{{root, 0}};
  std::deque<uint32_t> queue{root};
  while (!queue.empty()) {
    uint32_t seq = queue.front();
    queue.pop_front();
    c.seqs.push_back(seq);
    const RecordMeta& r = catalog_.record(seq);
    // Records at the last depth are kept but not expanded.
    if (depth[seq] == c.depth_used) continue;
    for (const auto* links : {&r.parents, &r.children})
      for (uint32_t next : *links)
        if (!catalog_.record(next).deleted && depth.emplace(next, depth[seq] + 1).second) queue.push_back(next);
  }
  // Ordered by hlc, with seq breaking ties; the root is always present, so the list is never
  // empty.
  std::sort(c.seqs.begin(), c.seqs.end(), [&](uint32_t a, uint32_t b) {
    return std::pair(catalog_.record(a).hlc, a) < std::pair(catalog_.record(b).hlc, b);
  });
  Statement& s = db.prepare("SELECT caused_by, actor FROM records WHERE seq = ?");
  std::string joined;
  for (uint32_t seq : c.seqs) {
    StatementScope scope(s);
    s.bind(1, int64_t{seq});
    // A record with no row is skipped, and its caused_by and actor entries stay unset.
    if (!s.step()) continue;
    // `joined` is reused for every record as the buffer a long stored list is assembled in.
    std::vector<std::string> parents = decode_string_list(stored_list(db, s.text(0), joined));
    for (const std::string& p : parents) {
      uint32_t found = catalog_.find(p);
      // Only causes found in a different tenant are counted; ids that name no record are not.
      c.cross_tenant += found != 0 && catalog_.record(found).tenant != catalog_.record(seq).tenant;
    }
    c.caused_by[seq] = std::move(parents);
    c.actor[seq] = std::string(s.text(1));
  }
  return c;
}

Object Store::load_cycle(const std::string& root_event_id, int64_t max_depth) {
  // Checked again once the lock is held, because the store can be closed while this call waits for
  // the lock.
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ReaderLease db = lease_reader();
  Cycle c = walk_cycle(*db, root_event_id, max_depth);
  if (!c.found) return Object{{"found", false}, {"root_event_id", root_event_id}};
  List records;
  for (uint32_t seq : c.seqs) {
    const RecordMeta& r = catalog_.record(seq);
    List tags, parents;
    for (uint32_t id : r.tags) tags.emplace_back(catalog_.tag_name(id));
    for (const std::string& p : c.caused_by[seq]) parents.emplace_back(p);
    records.emplace_back(Object{{"event_id", r.event_id.str()},
                                {"write_ts_packed", r.hlc},
                                {"mem_type", mem_type_name(r.mem_type)},
                                {"actor", c.actor[seq]},
                                {"tags", std::move(tags)},
                                {"caused_by", std::move(parents)}});
  }
  // The span's start and end are the first and last records by hlc, since `seqs` is sorted.
  return Object{{"found", true},
                {"root_event_id", root_event_id},
                {"tenant_id", c.tenant},
                {"total", static_cast<int64_t>(c.seqs.size())},
                {"span_start_packed", catalog_.record(c.seqs.front()).hlc},
                {"span_end_packed", catalog_.record(c.seqs.back()).hlc},
                {"max_depth_used", c.depth_used},
                {"cross_tenant_excluded", c.cross_tenant},
                {"records", std::move(records)}};
}

namespace {

// One record's own chain link: its hash recomputed from its stored
// predecessor and fields, and a start from zeros only where a chain may
// start. (Whether the predecessor is present is the full chain check's
// question.)
bool record_chain_holds(SqliteDb& db, uint32_t seq, const std::string& tenant) {
  // Indices into the SELECT below. Index 14 (tenant_idx) has no slot in ChainColumns and is read
  // directly for the lookup of the predecessor.
  static const ChainColumns kColumns{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17};
  // Static: prepare() keys its cache by the text's address.
  static const std::string sql = std::string(
      "SELECT event_id, scope, mem_type, payload, tags, caused_by, importance, actor, ts_ms, hlc, "
      "idempotency_key, chain_hash, chain_prev, chain_only, tenant_idx, deleted_at_ms, ") + kUndeletedColumn +
      ", " + kGraftedColumn + " FROM records WHERE seq = ?";
  Statement& s = db.prepare(sql.c_str());
  StatementScope scope(s);
  s.bind(1, int64_t{seq});
  // A record with no row counts as broken.
  if (!s.step()) return false;
  // The previous chained record's hash: the predecessor of a record written
  // before predecessors were kept, and what tells a chain's start from a
  // second one.
  Statement& p = db.prepare(
      "SELECT chain_hash FROM records WHERE tenant_idx = ? AND seq < ? AND length(chain_hash) = 32 "
      "ORDER BY seq DESC LIMIT 1");
  StatementScope inner(p);
  p.bind(1, s.int64(14)).bind(2, int64_t{seq});
  const std::string zeros(32, '\0');
  // Only hashes 32 bytes long count, so records written with the chain off are passed over. When
  // the tenant holds no chained record before this one, `earlier` is zeros, which makes this
  // record the chain's start.
  const std::string earlier = p.step() ? std::string(p.blob(0)) : zeros;
  // A record with no stored predecessor predates their being kept, so it is recomputed from the
  // previous chained record.
  if (s.is_null(kColumns.chain_prev)) return row_hash_holds(db, s, kColumns, tenant, earlier);
  const std::string_view prev = s.blob(kColumns.chain_prev);
  // A start from zeros is accepted only as the tenant's first chained record or as a graft. A zero
  // predecessor after an earlier chained record, with no graft recorded, fails here without any
  // hash being recomputed.
  if (prev == zeros && earlier != zeros && s.int64(kColumns.grafted) == 0) return false;
  return row_hash_holds(db, s, kColumns, tenant, prev);
}

}  // namespace

Object Store::replay_cycle(const std::string& root_event_id, int64_t max_depth) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ReaderLease db = lease_reader();
  Cycle c = walk_cycle(*db, root_event_id, max_depth);
  if (!c.found) return Object{{"found", false}, {"root_event_id", root_event_id}};
  List missing, orphans, issues;
  bool order_valid = true, chain_intact = true;
  for (uint32_t seq : c.seqs) {
    const RecordMeta& r = catalog_.record(seq);
    size_t unresolved = 0;
    for (const std::string& id : c.caused_by[seq]) {
      uint32_t p = catalog_.find(id);
      // Causes in another tenant are neither missing nor checked for order, but they still count
      // toward the size used in the orphan test.
      if (p != 0 && catalog_.record(p).tenant != r.tenant) continue;  // outside the cycle's tenant
      if (p == 0 || catalog_.record(p).deleted) {
        ++unresolved;
        missing.emplace_back(id);
        issues.emplace_back(r.event_id + ": cause " + id + " is missing");
      } else if (catalog_.record(p).hlc >= r.hlc) {
        order_valid = false;
        issues.emplace_back(r.event_id + ": written before its cause " + id);
      }
    }
    // A record is an orphan only when every one of its causes is unresolved; a record with no
    // causes is never one.
    if (unresolved > 0 && unresolved == c.caused_by[seq].size()) orphans.emplace_back(r.event_id);
    // Each record's own link is checked alone and only while chain hashing is on; whether its
    // predecessor is present is not asked here.
    if (settings_.chain_hash && !record_chain_holds(*db, seq, c.tenant)) {
      chain_intact = false;
      issues.emplace_back(r.event_id + ": its chain hash does not verify");
    }
  }
  const bool dag_intact = missing.empty();
  const bool intact = dag_intact && order_valid && chain_intact && orphans.empty();
  return Object{{"found", true},
                {"root_event_id", root_event_id},
                {"intact", intact},
                {"chain_intact", settings_.chain_hash ? Value(chain_intact) : Value()},
                {"tenant_id", c.tenant},
                {"total_records", static_cast<int64_t>(c.seqs.size())},
                {"dag_intact", dag_intact},
                {"causal_order_valid", order_valid},
                {"missing_parents", std::move(missing)},
                {"orphan_records", std::move(orphans)},
                {"integrity_issues", std::move(issues)}};
}

}  // namespace velk
