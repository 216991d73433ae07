// What a store keeps in memory for governance: parsed payloads of its
// governance records and its policy.json. Both are caches; the log and the
// file stay the truth.
#pragma once

#include <string>

#include "engine/governance_records.h"
#include "engine/policy_rules.h"

namespace velk {

struct GovernanceState {
  explicit GovernanceState(const std::string& data_dir) : policy(data_dir + "/policy.json") {}
  governance::PayloadCache payloads;
  PolicyFile policy;
};

}  // namespace velk
