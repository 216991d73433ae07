// A small tool module for driving the host: tools that echo, return nothing,
// fail in each way a real tool can, or wait at a gate; one resource.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/tool.h"
#include "mcp/host_harness.h"

namespace velk::mcp::testing {

// The counters are atomic because the hooks run on server threads while the test thread reads
// them.
struct TestModule {
  Gate gate;
  std::atomic<int> loads{0};
  std::atomic<int> tool_lists{0};
  std::atomic<int> echo_runs{0};
  int failing_loads = 0;  // how many loads throw before one succeeds

  // The hooks capture this, so the module must outlive any host that uses them.
  ServerHooks hooks() {
    return ServerHooks{"velk", "9.8.7", "Remember things.", [this] { load(); }, [this] { return tools(); },
                       [this] { return resources(); }};
  }

  // The post-increment compares the count from before this load: with failing_loads 1, the first
  // load throws and the second passes.
  void load() {
    if (loads++ < failing_loads) throw RuntimeError("store locked");
  }

  std::vector<ToolSpec> tools() {
    ++tool_lists;
    // Param fields as used here: name, type, nullable, default and description. A nullopt default
    // leaves the parameter required, as with text.
    Param text{"text", ParamType::Str, false, std::nullopt, "What to say"};
    Param times{"times", ParamType::Int, false, Value(1), ""};
    Param note{"note", ParamType::Str, true, Value(), ""};
    return {
        ToolSpec{"echo", "Repeats a text.", Signature{"echo", {text, times, note}},
                 [this](const BoundArgs& a) -> std::optional<std::string> {
                   ++echo_runs;
                   std::string out;
                   // When times is omitted, binding fills in its default of 1, so the text is
                   // returned once.
                   for (int64_t i = 0; i < a["times"].as_int(); ++i) out += a["text"].as_str();
                   return out;
                 }},
        ToolSpec{"nothing", "Returns nothing.", Signature{"nothing", {}},
                 [](const BoundArgs&) -> std::optional<std::string> { return std::nullopt; }},
        ToolSpec{"fail", "Raises a value error.", Signature{"fail", {}},
                 [](const BoundArgs&) -> std::optional<std::string> { throw ValueError("boom"); }},
        ToolSpec{"crash", "Throws a foreign exception.", Signature{"crash", {}},
                 [](const BoundArgs&) -> std::optional<std::string> { throw std::runtime_error("kaboom"); }},
        ToolSpec{"wait", "Waits at the gate.", Signature{"wait", {}},
                 [this](const BoundArgs&) -> std::optional<std::string> {
                   // Blocks until the test opens the gate or ten seconds pass, then returns opened
                   // either way.
                   gate.enter();
                   return "opened";
                 }},
    };
  }

  std::vector<ResourceSpec> resources() {
    ResourceSpec memory{"memory://{event_id}", "memory_resource", "One memory as JSON.", "application/json",
                        [](const Object& params) -> std::string {
                          // KeyError for missing is reported by the host as resource not found,
                          // and RuntimeError for broken as an internal error.
                          const std::string& id = params.find("event_id")->as_str();
                          if (id == "missing") throw KeyError("missing");
                          if (id == "broken") throw RuntimeError("disk on fire");
                          return "{\"event_id\": \"" + id + "\"}";
                        }};
    return {memory};
  }
};

}  // namespace velk::mcp::testing
