// Garbage collection of one tenant: live records of low current importance
// are soft-deleted unless that would orphan a live descendant. Pinned
// records and anything at or above the protection threshold (skills among
// them) are never touched, nor are governance records: an intention's,
// proposal's or hypothesis's state is read back from them, so sweeping one
// would silently change that state. A dry run reports the same decisions.
//
// The sweep works in slices (lock_slice.h): it first judges every record,
// then deletes the chosen ones a batch at a time, judging each again under
// the batch's lock, so a record that a write made worth keeping in between
// (a new child, a raised importance) is kept.
#include <algorithm>
#include <unordered_set>

#include "engine/governance_records.h"
#include "engine/store.h"

namespace velk {
namespace {

enum class Verdict { Gone, Protected, Kept, HoldsDescendant, Sweep };

// What the sweep does with one record, given the records it already sweeps.
Verdict judge(const Catalog& catalog, const RecordMeta& r, const std::unordered_set<uint32_t>& going) {
  if (r.deleted) return Verdict::Gone;
  // Compared in the catalog's float precision, so a hint of exactly 0.9 protects.
  const bool governance = std::any_of(r.tags.begin(), r.tags.end(), [&](uint32_t tag) {
    return governance::is_governance_tag(catalog.tag_name(tag));
  });
  if (governance || r.pinned() || r.importance >= static_cast<float>(kGcProtectImportance))
    return Verdict::Protected;
  if (r.importance >= static_cast<float>(kGcSweepImportance)) return Verdict::Kept;
  for (uint32_t child : r.children)
    if (!catalog.record(child).deleted && !going.count(child)) return Verdict::HoldsDescendant;
  return Verdict::Sweep;
}

}  // namespace

Object Store::gc_sweep(const std::string& tenant, bool dry_run) {
  check_open();
  int64_t scanned = 0, by_causal = 0, by_importance = 0;
  // Newest first, so a chain of low-value records is swept from its leaf
  // back to its root in one pass.
  std::vector<uint32_t> swept;
  std::unordered_set<uint32_t> going;
  size_t doc = SIZE_MAX;
  do {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(tenant);
    if (!t) break;
    if (doc == SIZE_MAX) doc = t->docs.size();
    for (LockSlice slice; doc > 0 && !slice.over();) {
      const uint32_t seq = t->docs[--doc];
      switch (judge(catalog_, catalog_.record(seq), going)) {
        case Verdict::Gone: continue;
        case Verdict::Protected: ++by_importance; break;
        case Verdict::HoldsDescendant: ++by_causal; break;
        case Verdict::Kept: break;
        case Verdict::Sweep:
          going.insert(seq);
          swept.push_back(seq);
          break;
      }
      ++scanned;
    }
  } while (doc > 0);
  int64_t deleted = static_cast<int64_t>(swept.size());
  if (!dry_run) {
    deleted = 0;
    going.clear();
    for (size_t next = 0; next < swept.size();) {
      std::unique_lock lock = write_slice();
      std::vector<uint32_t> batch;
      for (; next < swept.size() && batch.size() < kDeleteBatch; ++next)
        if (judge(catalog_, catalog_.record(swept[next]), going) == Verdict::Sweep) {
          going.insert(swept[next]);
          batch.push_back(swept[next]);
        }
      if (!batch.empty()) delete_records(batch, "gc", "gc sweep");
      deleted += static_cast<int64_t>(batch.size());
    }
  }
  return Object{{"tenant_id", tenant},
                {"dry_run", dry_run},
                {"scanned", scanned},
                {"deleted", deleted},
                {"protected_by_causal", by_causal},
                {"protected_by_importance", by_importance},
                {"failed", 0},
                {"sweep_below_importance", kGcSweepImportance},
                {"protect_from_importance", kGcProtectImportance}};
}

}  // namespace velk
