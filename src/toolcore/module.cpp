// The process-wide tool runtime and what the MCP host registers from it.
#include "toolcore/module.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string_view>

#include "analytics/mcp_analytics.h"
#include "beacon/beacon.h"
#include "core/errors.h"
#include "toolcore/embedded_store.h"
#include "toolcore/families.h"
#include "toolcore/runtime.h"

namespace velk {
namespace {

// The order in which tools are listed to clients.
constexpr std::string_view kToolOrder[] = {
    "capabilities", "remember", "recall", "episodic_recall", "consolidate_replay",
    "register_prospective", "list_due_prospective", "transition_prospective", "adaptive_retention",
    "cognitive_context", "resume", "get_memory", "forget", "supersede", "revoke", "search",
    "list_recent", "save_skill", "recall_skill", "list_skills", "stats", "trace_cause", "export",
    "import_memory", "landscape", "verify_rebuildable", "reembed", "analytics", "recall_feedback",
    "introspect", "gc", "recall_consistency_check", "propose_adaptation", "record_hitl_decision",
    "adaptation_decision_status", "list_pending_adaptations", "write_hypothesis", "resolve_hypothesis",
    "hypothesis_status", "list_pending_hypotheses", "load_cycle", "replay_cycle", "check_policy",
    "summarize", "get_summaries", "detect_skills", "snapshot", "list_snapshots_tool", "rollback"};

// Returns a tool's position in kToolOrder, so "recall" ranks 2. A name missing from the list gets
// the list's length, so it sorts after every listed tool.
size_t listing_rank(const std::string& name) {
  auto it = std::find(std::begin(kToolOrder), std::end(kToolOrder), name);
  return static_cast<size_t>(std::distance(std::begin(kToolOrder), it));
}

// Adapts McpAnalytics to the Collector interface by forwarding each call, and maps its beacon onto
// TelemetryState.
class AnalyticsCollector : public Collector {
 public:
  explicit AnalyticsCollector(const std::string& log_path) : analytics_(log_path) {}
  void record_call(const std::string& tool, double latency_ms, bool success, const Value& meta) override {
    analytics_.record_call(tool, latency_ms, success, meta);
  }
  void set_depth_provider(std::function<Value()> provider) override {
    analytics_.set_depth_provider(std::move(provider));
  }
  Value snapshot() override { return analytics_.snapshot(); }
  // No beacon gives Unavailable and a disabled beacon gives OptedOut. An enabled beacon gives
  // Sending when active, else NoEndpoint.
  TelemetryState telemetry_state() const override {
    const Beacon* beacon = analytics_.beacon();
    if (!beacon) return TelemetryState::Unavailable;
    if (!beacon->enabled()) return TelemetryState::OptedOut;
    return beacon->active() ? TelemetryState::Sending : TelemetryState::NoEndpoint;
  }

 private:
  McpAnalytics analytics_;
};

// A function-local static, so the mutex exists before any caller can lock it, whatever the order
// of static initialisation.
std::mutex& connector_mutex() {
  static std::mutex m;
  return m;
}

// Starts empty; only set_daemon_connector fills it, under connector_mutex.
DaemonConnector& installed_connector() {
  static DaemonConnector connector;
  return connector;
}

// Reaches whichever connector is installed when the handle is created, so
// main may install it before or after the load.
std::shared_ptr<StoreHandle> connect_installed(const std::string& data_dir) {
  // The connector is copied under the lock and called after the lock is released, so finding or
  // starting a daemon never holds the mutex.
  DaemonConnector connector;
  {
    std::lock_guard<std::mutex> lock(connector_mutex());
    connector = installed_connector();
  }
  // With no connector installed, each attempt to reach the store throws this fixed error type and
  // message.
  if (!connector) throw Error("ModuleNotFoundError", "No module named 'velk_mcp_server._daemon'");
  return connector(data_dir);
}

void to_stderr(const std::string& line) {
  // The text and its newline go out in one fwrite and are flushed at once, so each line reaches
  // stderr whole and immediately.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Set once the runtime exists; a process that never loaded it has no store.
std::atomic<Runtime*> loaded{nullptr};

Runtime& runtime() {
  // Never destroyed: the collector's flush thread and exit hooks reach the
  // runtime through the depth provider until the process is gone.
  static Runtime* rt = new Runtime(RuntimeParts{
      Environment::process(),
      [](const std::string& log_path) { return std::make_shared<AnalyticsCollector>(log_path); },
      connect_installed,
      open_embedded_store,
      to_stderr,
  });
  // Stores the same pointer on every call, so close_toolcore_store can find the runtime without
  // creating one.
  loaded.store(rt);
  return *rt;
}

}  // namespace

void load_toolcore() { runtime(); }

void close_toolcore_store() {
  // If runtime() has never run, this does nothing, so a runtime is never built just to close its
  // store.
  if (Runtime* rt = loaded.load()) rt->close_embedded_store();
}

std::vector<ToolSpec> toolcore_tools() {
  Runtime& rt = runtime();
  std::vector<ToolSpec> tools;
  // Tools are gathered family by family in this order, then the governance families.
  for (auto family : {memory_tools, record_tools, listing_tools, episodic_tools, skill_tools,
                      summary_tools, store_info_tools, analytics_tools, capabilities_tools, trace_tools,
                      chain_tools, portability_tools, maintenance_tools}) {
    std::vector<ToolSpec> more = family(rt);
    std::move(more.begin(), more.end(), std::back_inserter(tools));
  }
  for (auto family : governance_families()) {
    std::vector<ToolSpec> more = family(rt);
    std::move(more.begin(), more.end(), std::back_inserter(tools));
  }
  // stable_sort keeps the gathering order among tools of equal rank, so tools absent from
  // kToolOrder stay in their families' order at the end.
  std::stable_sort(tools.begin(), tools.end(), [](const ToolSpec& a, const ToolSpec& b) {
    return listing_rank(a.name) < listing_rank(b.name);
  });
  return tools;
}

std::vector<ResourceSpec> toolcore_resources() { return record_resources(runtime()); }

// Replaces any earlier connector; store handles created after this call use the new one.
void set_daemon_connector(DaemonConnector connector) {
  std::lock_guard<std::mutex> lock(connector_mutex());
  installed_connector() = std::move(connector);
}

}  // namespace velk
