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
std::vector<ResourceSpec> record_resources(Runtime& rt);  // memory_resource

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
