// What the usage collector asks of the usage beacon. The collector holds at
// most one; without one it makes no heartbeat attempt at all.
#pragma once

#include "core/value.h"

namespace velk {

class UsageBeacon {
 public:
  virtual ~UsageBeacon() = default;
  // `counts`: the flat mapping of numbers built by McpAnalytics::beacon_counts.
  virtual void heartbeat(const Value& counts) = 0;
  // Records the install's first recall that returned results.
  virtual void mark_first_recall() = 0;
};

}  // namespace velk
