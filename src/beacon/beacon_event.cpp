/*
 * Builds a beacon body as a JSON object: the identity members first, then each property set on
 * top. A property named like an identity member overwrites that member.
 */
#include "beacon/beacon_event.h"

#include "core/json.h"
#include "core/text_form.h"

namespace velk {

std::string beacon_event_body(const BeaconIdentity& who, const std::string& event, double ts, const Object& props) {
  Object body{
      {"install_id", who.install_id}, {"event", event},     {"ts", round_to(ts, 3)}, {"version", who.version},
      {"runtime", who.runtime},       {"os", who.os},       {"py", who.py},
  };
  for (const auto& [key, value] : props) body.set(key, value);
  return to_json(Value(std::move(body)));
}

}  // namespace velk
