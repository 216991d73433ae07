// The stdio MCP host: newline-delimited JSON-RPC 2.0 on two file descriptors.
// It knows nothing of the tools it serves; the hooks hand them over, and
// `load` runs once, on the first request that needs the tools (never for a
// bare probe such as server/discover, so starting the binary stays cheap).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/spin_wait.h"
#include "core/tool.h"

namespace velk::mcp {

struct ServerHooks {
  std::string name;
  std::string version;
  std::string instructions;  // sent on initialize when not empty
  std::function<void()> load;
  std::function<std::vector<ToolSpec>()> tools;
  std::function<std::vector<ResourceSpec>()> resources;
};

struct ServeOptions {
  size_t max_line_bytes = size_t{16} << 20;
  size_t workers = 8;  // tools/call and resources/read running at once
  std::chrono::milliseconds drain_limit{10000};
  int stop_fd = -1;  // when it turns readable, the host ends as at end of input (StopSignals)
  // Runs once the reading has ended, before the wait for calls in flight:
  // what is finished is saved even if the process is killed during the wait.
  std::function<void()> on_input_end = nullptr;
  // After a reply, how long the reading thread polls for the next line while
  // the client streams calls (kSpinFor); zero never spins.
  std::chrono::microseconds spin_for = kSpinFor;
  // When set, receives how many waits for input began with a spin, by the
  // time serve_stdio returns (for tests).
  uint64_t* spins = nullptr;
};

enum class Drain {
  Complete,  // every accepted call finished and was answered
  TimedOut,  // calls still run on detached threads: end the process without unwinding
};

// Serves until end of input on `in_fd` or until `stop_fd` turns readable,
// then waits up to `drain_limit` for calls in flight. Replies go to `out_fd`
// one line each; nothing else is ever written there. Diagnostics go to
// stderr. Ignores SIGPIPE.
Drain serve_stdio(const ServerHooks& hooks, int in_fd, int out_fd, const ServeOptions& options = {});

}  // namespace velk::mcp
