// What the daemon needs of the engine it owns, and the header by which a
// proxied call names itself for a resend.
#pragma once

#include <functional>
#include <string>

#include "core/value.h"

namespace velk {

class DaemonEngine {
 public:
  virtual ~DaemonEngine() = default;
  virtual bool has_operation(const std::string& op) = 0;
  virtual Value call(const std::string& op, const List& args, const Object& kwargs) = 0;
  // Runs call() (one operation, returning the reply text) at most once for
  // request_id: the reply kept for it by an earlier call that changed the
  // store comes back instead (how: engine/store.h).
  virtual std::string run_once(const std::string& request_id,
                               const std::function<std::string()>& call) = 0;
};

// The header that carries a proxied call's request id.
inline constexpr const char* kRequestIdHeader = "X-Request-Id";

}  // namespace velk
