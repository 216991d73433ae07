// The body of one beacon send: a one-line JSON object of the seven identity
// members, then the event's properties.
#pragma once

#include <string>

#include "core/value.h"

namespace velk {

struct BeaconIdentity {
  std::string install_id;
  std::string version;
  std::string runtime;
  std::string os;
  std::string py;
};

// `ts` is rounded to 3 places. A property named like a member replaces that
// member's value in place; the others follow in their own order.
std::string beacon_event_body(const BeaconIdentity& who, const std::string& event, double ts, const Object& props);

}  // namespace velk
