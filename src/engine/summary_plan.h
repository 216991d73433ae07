// A bucket the summarizer writes a summary for, or whose summary's gc
// strategy it finishes: shared by summaries.cpp and summary_strategy.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/store.h"

namespace velk {

struct Store::SummaryPlan {
  int64_t start_ms = 0;
  std::string key;             // the idempotency key naming the bucket
  std::vector<uint32_t> seqs;  // the covered records, in write order
};

}  // namespace velk
