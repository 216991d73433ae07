/*
 * Scores a recall's candidate records under the tenant's normalized weights and sorts them best
 * first. Each record's similarity must already be filled in `ranked`; recency, importance, causal
 * proximity and tag overlap are computed here from the catalog, and the five are summed with their
 * weights.
 */
#include "engine/composite_score.h"

#include <algorithm>

#include "engine/numbers.h"
#include "engine/recall_signals.h"

namespace velk {

void score_and_order(const Catalog& catalog, const TenantState& t, const std::vector<uint32_t>& seeds,
                     const std::unordered_set<uint64_t>& wanted, int64_t now_ms, std::vector<RankedRecord>& ranked,
                     const std::vector<uint64_t>& intended) {
  // Built once from the seeds, so every record's causal proximity is measured against the same
  // set.
  CausalNeighbourhood near(catalog, seeds);
  const SignalWeights w = normalized(t.weights);
  for (RankedRecord& r : ranked) {
    const RecordMeta& m = catalog.record(r.seq);
    r.recency = recency_of(m.ts_ms, now_ms);
    r.importance = clamp01(m.importance);
    r.causal = near.proximity(r.seq);
    r.tag = tag_overlap(catalog, m, wanted, intended);
    r.score = w.similarity * r.similarity + w.recency * r.recency + w.causal_proximity * r.causal +
              w.importance * r.importance + w.tag_overlap * r.tag;
  }
  std::sort(ranked.begin(), ranked.end(), [](const RankedRecord& a, const RankedRecord& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    // The last tie-break on seq makes the order total: equal score and similarity still sort the
    // same way on every call, higher seq first.
    return a.seq > b.seq;
  });
}

}  // namespace velk
