// What the daemon needs of the engine it owns, and the header by which a
// proxied call names itself for a resend.
#pragma once

#include <functional>
#include <string>

#include "core/value.h"
#include "engine/call_key.h"

namespace velk {

class DaemonEngine {
 public:
  virtual ~DaemonEngine() = default;
  virtual bool has_operation(const std::string& op) = 0;
  virtual Value call(const std::string& op, const List& args, const Object& kwargs) = 0;
  // Runs call() (one operation, returning the reply text) at most once for
  // key's request id: the reply kept for it by an earlier call that changed
  // the store comes back instead, and a reply kept for another operation or
  // other arguments is refused (how: engine/store.h).
  virtual std::string run_once(const CallKey& key, const std::function<std::string()>& call) = 0;
  // False once the store's files were removed or replaced under it: the
  // daemon then serves nothing more (how: engine/ondrel_db.h).
  virtual bool store_in_place() = 0;
};

// The header that carries a proxied call's request id.
inline constexpr const char* kRequestIdHeader = "X-Request-Id";

}  // namespace velk
