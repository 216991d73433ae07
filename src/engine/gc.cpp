// Garbage collection of one tenant: live records of low current importance
// are soft-deleted unless that would orphan a live descendant. Pinned
// records and anything at or above the protection threshold (skills among
// them) are never touched, nor are governance records: an intention's,
// proposal's or hypothesis's state is read back from them, so sweeping one
// would silently change that state. A dry run reports the same decisions.
#include <algorithm>
#include <unordered_set>

#include "engine/governance_records.h"
#include "engine/store.h"

namespace velk {

Object Store::gc_sweep(const std::string& tenant, bool dry_run) {
  check_open();
  std::unique_lock lock(mu_);
  check_open();
  int64_t scanned = 0, by_causal = 0, by_importance = 0;
  std::vector<uint32_t> swept;
  if (const TenantState* t = catalog_.tenant(tenant)) {
    std::unordered_set<uint32_t> going;
    // Newest first, so a chain of low-value records is swept from its leaf
    // back to its root in one pass.
    for (size_t doc = t->docs.size(); doc-- > 0;) {
      const uint32_t seq = t->docs[doc];
      const RecordMeta& r = catalog_.record(seq);
      if (r.deleted) continue;
      ++scanned;
      // Compared in the catalog's float precision, so a hint of exactly 0.9 protects.
      const bool governance = std::any_of(r.tags.begin(), r.tags.end(), [&](uint32_t tag) {
        return governance::is_governance_tag(catalog_.tag_name(tag));
      });
      if (governance || r.pinned() || r.importance >= static_cast<float>(kGcProtectImportance)) {
        ++by_importance;
        continue;
      }
      if (r.importance >= static_cast<float>(kGcSweepImportance)) continue;
      bool holds_descendant = false;
      for (uint32_t child : r.children)
        holds_descendant = holds_descendant || (!catalog_.record(child).deleted && !going.count(child));
      if (holds_descendant) {
        ++by_causal;
        continue;
      }
      going.insert(seq);
      swept.push_back(seq);
    }
  }
  if (!dry_run && !swept.empty()) delete_records(swept, "gc", "gc sweep");
  return Object{{"tenant_id", tenant},
                {"dry_run", dry_run},
                {"scanned", scanned},
                {"deleted", static_cast<int64_t>(swept.size())},
                {"protected_by_causal", by_causal},
                {"protected_by_importance", by_importance},
                {"failed", 0},
                {"sweep_below_importance", kGcSweepImportance},
                {"protect_from_importance", kGcProtectImportance}};
}

}  // namespace velk
