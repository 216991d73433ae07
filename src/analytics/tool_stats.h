// Per-tool counters of the usage collector. No lock of its own: the
// collector touches it only under its one lock.
#pragma once

#include <cstdint>
#include <vector>

#include "analytics/latency_list.h"
#include "analytics/number_sum.h"

namespace velk {

struct ToolStats {
  int64_t calls = 0;
  int64_t errors = 0;
  double latency_sum = 0.0;
  double latency_max = 0.0;      // stays 0.0 while no latency is above 0
  LatencyList latencies;          // unrounded
  NumberSum result_count_sum;
  NumberSum tokens_served;
  int64_t recall_hits = 0;        // recall calls that returned results
  std::vector<double> top_scores;  // positive top scores of recall calls
};

}  // namespace velk
