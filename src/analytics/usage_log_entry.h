// One line of the usage log: a JSON object with twelve keys in fixed order,
// read back by the usage report and the landscape page.
#pragma once

#include <cstdint>
#include <string>

#include "core/value.h"

namespace velk {

struct UsageLogEntry {
  std::string session_id;
  int64_t session_seq = 0;
  std::string tool;
  double latency_ms = 0.0;  // unrounded; the line carries two decimals
  bool ok = true;
  std::string install_id;
};

// The line without its line feed. `meta` supplies tenant, result_count,
// tokens, top_score and payload_tokens unchanged, or their defaults; its
// other keys stay out. The wall clock is read now for `ts`.
std::string usage_log_line(const UsageLogEntry& entry, const Object& meta);

}  // namespace velk
