// The composite score shared by recall and skill recall.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "engine/store.h"

namespace velk {

// Fills each record's recency, importance, causal proximity (to `seeds`) and
// tag overlap (with the `wanted` terms, and in part the `intended` ones:
// tag_overlap()), scores it under the tenant's weights and orders the
// records best first (ties: higher similarity, then newer).
void score_and_order(const Catalog& catalog, const TenantState& t, const std::vector<uint32_t>& seeds,
                     const std::unordered_set<uint64_t>& wanted, int64_t now_ms, std::vector<RankedRecord>& ranked,
                     const std::vector<uint64_t>& intended);

}  // namespace velk
