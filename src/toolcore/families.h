// The tool families of the module, each bound to one runtime.
#pragma once

#include <vector>

#include "core/tool.h"
#include "toolcore/runtime.h"

namespace velk {

std::vector<ToolSpec> memory_tools(Runtime& rt);      // remember, recall
std::vector<ToolSpec> record_tools(Runtime& rt);      // get_memory, forget, supersede, revoke
std::vector<ToolSpec> listing_tools(Runtime& rt);     // resume, search, list_recent
std::vector<ToolSpec> episodic_tools(Runtime& rt);    // episodic_recall, consolidate_replay, recall_feedback
std::vector<ToolSpec> capabilities_tools(Runtime& rt);  // capabilities
std::vector<ResourceSpec> record_resources(Runtime& rt);  // memory_resource
std::vector<ToolSpec> trace_tools(Runtime& rt);        // trace_cause
std::vector<ToolSpec> chain_tools(Runtime& rt);        // recall_consistency_check, load_cycle, replay_cycle
std::vector<ToolSpec> portability_tools(Runtime& rt);  // export, import_memory, verify_rebuildable, reembed
std::vector<ToolSpec> maintenance_tools(Runtime& rt);  // gc, snapshot, list_snapshots_tool, rollback

std::vector<ToolSpec> skill_tools(Runtime& rt);       // save_skill, recall_skill, list_skills
std::vector<ToolSpec> summary_tools(Runtime& rt);     // summarize, get_summaries, detect_skills
std::vector<ToolSpec> store_info_tools(Runtime& rt);  // stats, introspect
std::vector<ToolSpec> analytics_tools(Runtime& rt);   // analytics, landscape

// Agent governance.
std::vector<ToolSpec> prospective_tools(Runtime& rt);  // register_prospective, list_due_prospective,
                                                        // transition_prospective
std::vector<ToolSpec> retention_policy_tools(Runtime& rt);  // adaptive_retention, cognitive_context,
                                                             // check_policy
std::vector<ToolSpec> adaptation_tools(Runtime& rt);  // propose_adaptation, record_hitl_decision,
                                                       // adaptation_decision_status, list_pending_adaptations
std::vector<ToolSpec> hypothesis_tools(Runtime& rt);  // write_hypothesis, resolve_hypothesis,
                                                       // hypothesis_status, list_pending_hypotheses
inline std::vector<std::vector<ToolSpec> (*)(Runtime&)> governance_families() {
  return {prospective_tools, retention_policy_tools, adaptation_tools, hypothesis_tools};
}

}  // namespace velk
