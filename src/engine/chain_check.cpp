// The chain check of one tenant, read from the record log itself (not the
// catalog), and the rebuildability report built on it.
#include <malloc.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "core/json.h"
#include "engine/chain_verify.h"
#include "engine/long_lists.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"

namespace velk {
namespace {

// A tenant's records as the chain covers them, in log order; the sequence
// number comes last, for a verification that reads them in slices. The
// statements are static: prepare() keys its cache by the text's address.
const std::string kChainSelect =
    std::string("SELECT event_id, scope, mem_type, payload, tags, caused_by, importance, actor, ts_ms, hlc, "
                "idempotency_key, chain_hash, chain_prev, chain_only, deleted_at_ms, ") +
    kUndeletedColumn + ", " + kGraftedColumn + ", seq FROM records WHERE tenant_idx = ? ";
const std::string kChainCheckSql = kChainSelect + "ORDER BY seq LIMIT ?";
const std::string kChainSliceSql = kChainSelect + "AND seq > ? AND seq <= ? ORDER BY seq LIMIT ?";
const ChainColumns kColumns{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int kSeqColumn = 17;
// Rows read per lock hold by a verification: records are short, and a
// slice of this many stays well within a few milliseconds.
constexpr int64_t kChainSliceRows = 1000;
constexpr uint32_t kCountSliceDocs = 5000;

}  // namespace

Store::ChainReport Store::chain_report_locked(SqliteDb& db, const std::string& tenant, int64_t cap) {
  ChainReport report;
  const TenantState* t = catalog_.tenant(tenant);
  if (!t) return report;
  Statement& s = db.prepare(kChainCheckSql.c_str());
  StatementScope scope(s);
  cap = std::max<int64_t>(cap, 0);
  s.bind(1, int64_t{t->index}).bind(2, cap < INT64_MAX ? cap + 1 : cap);
  ChainVerifier verifier;
  bool going = true;
  while (going && s.step()) {
    if (report.total == cap) {
      report.partial = true;
      break;
    }
    ++report.total;
    going = feed_row(db, verifier, s, kColumns, tenant);
  }
  verifier.finish();
  report.intact = verifier.intact();
  report.broken_at = verifier.broken_at();
  report.reason = verifier.reason();
  report.head = verifier.head();
  return report;
}

Object Store::check_chain(const std::string& tenant, std::optional<int64_t> max_records) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  Object o;
  o.set("tenant_id", tenant);
  o.set("feature_enabled", settings_.chain_hash);
  if (!settings_.chain_hash) {
    o.set("intact", Value());
    o.set("total", 0);
    o.set("partial", false);
    return o;
  }
  ReaderLease db = lease_reader();
  ChainReport r = chain_report_locked(*db, tenant, max_records.value_or(kChainCheckCap));
  o.set("intact", r.intact);
  o.set("total", static_cast<int64_t>(r.total));
  o.set("partial", r.partial);
  o.set("broken_at", r.intact ? Value() : Value(r.broken_at));
  o.set("reason", r.intact ? Value() : Value(r.reason));
  o.set("head", to_hex(r.head));
  return o;
}

std::vector<std::vector<Store::LineageNode>> Store::lineage_trees(const TenantState& t) const {
  std::vector<std::vector<LineageNode>> trees;
  std::unordered_set<uint32_t> placed;
  auto grow = [&](uint32_t root) {
    std::vector<LineageNode>& tree = trees.emplace_back();
    std::vector<LineageNode> stack{{root, 0}};
    placed.insert(root);
    while (!stack.empty()) {
      LineageNode node = stack.back();
      stack.pop_back();
      tree.push_back(node);
      std::vector<uint32_t> children = catalog_.record(node.seq).children;
      std::sort(children.begin(), children.end(), std::greater<>());
      for (uint32_t child : children)
        if (!catalog_.record(child).deleted && placed.insert(child).second)
          stack.push_back({child, node.depth + 1});
    }
  };
  for (uint32_t seq : t.docs) {
    const RecordMeta& r = catalog_.record(seq);
    if (r.deleted) continue;
    bool has_live_parent = false;
    for (uint32_t p : r.parents) has_live_parent = has_live_parent || !catalog_.record(p).deleted;
    if (!has_live_parent) grow(seq);
  }
  // Records that only reach each other (a causal loop) form trees of their own.
  for (uint32_t seq : t.docs)
    if (!catalog_.record(seq).deleted && !placed.count(seq)) grow(seq);
  return trees;
}

// Live records in the log and in the catalog, compared a slice of the
// tenant's records at a time: each slice counts both at one moment, over
// one range of sequence numbers (the ranges follow each other, the last
// reaching the newest record), so writes between slices cannot make them
// differ.
Store::RebuildCounts Store::count_live(const std::string& tenant) {
  RebuildCounts counts;
  int64_t counted_to = 0;  // the log is counted up to this sequence number
  for (uint32_t doc = 0;;) {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(tenant);
    if (!t) break;
    const uint32_t docs = static_cast<uint32_t>(t->docs.size());
    const uint32_t last = std::min(docs, doc + kCountSliceDocs);
    const int64_t to = last == docs ? int64_t{catalog_.max_seq()} : int64_t{t->docs[last - 1]};
    ReaderLease db = lease_reader();
    Statement& s = (*db).prepare(
        "SELECT count(*) FROM records WHERE seq > ? AND seq <= ? AND tenant_idx = ? AND deleted_at_ms IS NULL");
    StatementScope scope(s);
    s.bind(1, counted_to).bind(2, to).bind(3, int64_t{t->index});
    if (s.step()) counts.logged += s.int64(0);
    for (; doc < last; ++doc) counts.indexed += !catalog_.record(t->docs[doc]).deleted;
    counted_to = to;
    if (last == docs) break;
  }
  return counts;
}

// How many lineage trees lineage_trees() would make, walked a slice at a
// time: first the trees grown from records with no live parent, then one
// for each record still unplaced (a causal loop).
int64_t Store::count_lineage_trees(const std::string& tenant) {
  int64_t trees = 0;
  std::vector<bool> placed;
  std::vector<uint32_t> stack;
  auto place = [&](uint32_t seq) {
    if (seq >= placed.size()) placed.resize(seq + 1 + seq / 2);
    placed[seq] = true;
    stack.push_back(seq);
  };
  auto is_placed = [&](uint32_t seq) { return seq < placed.size() && placed[seq]; };
  int pass = 0;
  for (uint32_t doc = 0, end = UINT32_MAX; pass < 2;) {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(tenant);
    if (!t) break;
    if (end == UINT32_MAX) end = static_cast<uint32_t>(t->docs.size());
    for (LockSlice slice; pass < 2 && !slice.over();) {
      if (!stack.empty()) {
        const uint32_t seq = stack.back();
        stack.pop_back();
        for (uint32_t child : catalog_.record(seq).children)
          if (!catalog_.record(child).deleted && !is_placed(child)) place(child);
        continue;
      }
      if (doc == end) {
        doc = 0;
        ++pass;
        continue;
      }
      const uint32_t seq = t->docs[doc++];
      const RecordMeta& r = catalog_.record(seq);
      if (r.deleted) continue;
      bool root = !is_placed(seq);
      if (pass == 0)
        for (uint32_t p : r.parents) root = root && catalog_.record(p).deleted;
      if (root) {
        ++trees;
        place(seq);
      }
    }
  }
  return trees;
}

// The chain verdict over the tenant's records as they stood when the
// check began, read a slice at a time.
// A row with a long list ends its slice: it is copied out, its list read in
// slices of its own, and it is decoded and hashed with no lock held (its
// list never changes while it is stored).
bool Store::chain_intact_sliced(const std::string& tenant) {
  ChainVerifier verifier;
  int64_t after = 0, last = 0;
  size_t records = 0;
  {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(tenant);
    if (!t) return true;
    last = catalog_.max_seq();
    records = t->docs.size();
  }
  verifier.expect(records);  // outside the lock: it takes a while at a million
  for (bool going = true; going;) {
    std::optional<HeldRow> held;
    {
      std::shared_lock lock = read_slice();
      const TenantState* t = catalog_.tenant(tenant);
      if (!t) break;
      ReaderLease db = lease_reader();
      Statement& s = (*db).prepare(kChainSliceSql.c_str());
      StatementScope scope(s);
      s.bind(1, int64_t{t->index}).bind(2, after).bind(3, last).bind(4, kChainSliceRows);
      int64_t rows = 0;
      while (going && s.step()) {
        ++rows;
        after = s.int64(kSeqColumn);
        if (list_marker_of(s.text(kColumns.caused_by))) {
          held.emplace(s, kSeqColumn);
          break;
        }
        going = feed_row(*db, verifier, s, kColumns, tenant);
      }
      going = going && (held || rows == kChainSliceRows);
    }
    if (held) {
      held->set_text(kColumns.caused_by, list_sliced(*list_marker_of(held->text(kColumns.caused_by))));
      going = feed_held_row(verifier, *held, kColumns, tenant);
    }
  }
  verifier.finish();
  return verifier.intact();
}

std::string Store::list_sliced(const ListMarker& marker) {
  std::string joined;
  joined.reserve(marker.bytes);
  bool more = true;
  for (int64_t part = 0; more;) {
    std::shared_lock lock = read_slice();
    ReaderLease db = lease_reader();
    for (LockSlice slice; more && !slice.over(); ++part) more = append_list_part(*db, marker.id, part, joined);
  }
  check_whole_list(marker, joined);
  return joined;
}

std::string Store::verify_rebuildable(const std::string& tenant) {
  check_open();
  const RebuildCounts counts = count_live(tenant);
  Object o;
  o.set("tenant_id", tenant);
  o.set("record_count", counts.logged);
  o.set("root_count", count_lineage_trees(tenant));
  o.set("chain_feature_enabled", settings_.chain_hash);
  if (settings_.chain_hash) {
    o.set("chain_intact", chain_intact_sliced(tenant));
    // The check freed its hashes as millions of small blocks, which glibc
    // keeps apart until some later large allocation merges them all at once
    // (over 200 ms at a million records), maybe under the store lock:
    // merge them now, holding no lock.
    malloc_trim(0);
  }
  o.set("indexed_records", counts.indexed);
  o.set("note", counts.logged == counts.indexed
                    ? "The vector, tag, temporal and causal indexes are derived from the record log and "
                      "rebuilt from it when the store opens, so losing them loses no memory."
                    : "The record log holds " + std::to_string(counts.logged) + " live records but the index " +
                          std::to_string(counts.indexed) +
                          "; reopening the store rebuilds the index from the log.");
  return to_json(o);
}

}  // namespace velk
