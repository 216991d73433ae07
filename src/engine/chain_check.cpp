// The chain check of one tenant, read from the record log itself (not the
// catalog), and the rebuildability report built on it.
#include <algorithm>
#include <functional>
#include <unordered_set>

#include "core/json.h"
#include "engine/chain_verify.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"

namespace velk {
Store::ChainReport Store::chain_report_locked(SqliteDb& db, const std::string& tenant, int64_t cap) {
  ChainReport report;
  const TenantState* t = catalog_.tenant(tenant);
  if (!t) return report;
  // Static: prepare() keys its cache by the text's address.
  static const std::string sql = std::string(
      "SELECT event_id, scope, mem_type, payload, tags, caused_by, importance, actor, ts_ms, hlc, "
      "idempotency_key, chain_hash, chain_prev, chain_only, deleted_at_ms, ") + kUndeletedColumn + ", " +
      kGraftedColumn + " FROM records WHERE tenant_idx = ? ORDER BY seq LIMIT ?";
  Statement& s = db.prepare(sql.c_str());
  StatementScope scope(s);
  cap = std::max<int64_t>(cap, 0);
  s.bind(1, int64_t{t->index}).bind(2, cap < INT64_MAX ? cap + 1 : cap);
  static const ChainColumns kColumns{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ChainVerifier verifier;
  bool going = true;
  while (going && s.step()) {
    if (report.total == cap) {
      report.partial = true;
      break;
    }
    ++report.total;
    going = feed_row(verifier, s, kColumns, tenant);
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

std::string Store::verify_rebuildable(const std::string& tenant) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  const TenantState* t = catalog_.tenant(tenant);
  ReaderLease db = lease_reader();
  int64_t logged = 0;
  if (t) {
    Statement& s = (*db).prepare("SELECT count(*) FROM records WHERE tenant_idx = ? AND deleted_at_ms IS NULL");
    StatementScope scope(s);
    s.bind(1, int64_t{t->index});
    if (s.step()) logged = s.int64(0);
  }
  const int64_t indexed = t ? static_cast<int64_t>(t->live) : 0;
  Object o;
  o.set("tenant_id", tenant);
  o.set("record_count", logged);
  o.set("root_count", t ? static_cast<int64_t>(lineage_trees(*t).size()) : 0);
  o.set("chain_feature_enabled", settings_.chain_hash);
  if (settings_.chain_hash) o.set("chain_intact", chain_report_locked(*db, tenant, INT64_MAX).intact);
  o.set("indexed_records", indexed);
  o.set("note", logged == indexed
                    ? "The vector, tag, temporal and causal indexes are derived from the record log and "
                      "rebuilt from it when the store opens, so losing them loses no memory."
                    : "The record log holds " + std::to_string(logged) + " live records but the index " +
                          std::to_string(indexed) + "; reopening the store rebuilds the index from the log.");
  return to_json(o);
}

}  // namespace velk
