// The frame every recorded tool runs in: time the call, check the key, run
// the tool's own checks, take the store handle, run the body, and report
// the call to the collector exactly once, also when anything inside threw.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/value.h"
#include "engine/store_handle.h"
#include "toolcore/runtime.h"

namespace velk {

// What the body of a framed tool works with.
struct ToolCall {
  StoreHandle& db;
  Object& meta;  // the CallMeta, which the body may complete
};

using ToolBody = std::function<std::optional<std::string>(ToolCall&)>;

struct ToolFrame {
  std::string tool;                   // the name recorded in the usage log
  Value api_key;                      // the tool's own api_key argument
  std::optional<Object> meta;         // the CallMeta to start from; none records without one
  std::function<void()> checks = {};  // the tool's argument checks, run after the key check
};

// A tool with a tenant and the usual meta looks like:
//   const std::string tenant = rt.tenant_for(a["tenant_id"]);
//   return run_framed(rt, ToolFrame{"trace_cause", a["api_key"], tenant_meta(rt, a["tenant_id"])},
//                     [&](ToolCall& call) -> std::optional<std::string> {
//                       Value answer = call.db.call("query", {}, Object{{"tenant_id", tenant}});
//                       call.meta.set("result_count", ...);
//                       return ...;
//                     });
// Errors thrown anywhere inside are recorded as a failed call and rethrown.
std::optional<std::string> run_framed(Runtime& rt, ToolFrame frame, const ToolBody& body);

// The CallMeta most tools record: {"tenant": <effective tenant>}.
Object tenant_meta(const Runtime& rt, const Value& tenant_id);

}  // namespace velk
