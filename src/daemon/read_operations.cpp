#include "daemon/read_operations.h"

#include <algorithm>
#include <array>

namespace velk {

namespace {

// Each takes the store lock shared (or exclusively only to load derived
// indexes in memory) and writes no row; export writes files outside the store.
constexpr std::array<std::string_view, 21> kReads = {
    "adaptation_decision_status", "detect_skills",     "export",
    "get_scoped",                 "get_summaries",     "hypothesis_status",
    "introspect",                 "list_eligible_prospective",
    "list_pending_adaptations",   "list_pending_hypotheses",
    "list_snapshots",             "load_cycle",        "query",
    "recall",                     "recall_consistency_check",
    "recall_epistemic",           "recall_skills",     "replay_cycle",
    "select_replay_candidates",   "stats",             "verify_rebuildable",
};

}  // namespace

std::span<const std::string_view> read_operations() { return kReads; }

bool reads_only(std::string_view op) {
  return std::find(kReads.begin(), kReads.end(), op) != kReads.end();
}

}  // namespace velk
