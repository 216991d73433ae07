// analytics and landscape: what the memory server does for its user, as a
// usage report of this process and as a page drawing the store.
#include "core/text_form.h"
#include "core/unicode.h"
#include "landscape/browser.h"
#include "landscape/landscape.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/records.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// The last sentence matches analytics below, which checks the key directly instead of going
// through run_framed.
const char kAnalyticsDescription[] =
    "Usage analytics of this server process: session figures, recall precision, memory return "
    "(tokens served from memory instead of file re-reads) and a per-tool breakdown of calls, "
    "latencies and errors. Calls of this tool are not counted.";

const char kLandscapeDescription[] =
    "Write the memory landscape: a standalone HTML page that draws the tenant's store (counts, "
    "tag clusters, tool activity, engine substrate; never memory content) and open it in the "
    "browser unless open_browser is false. Returns the path of the page.";

// The rules are 50 characters wide and frame the report's sections.
const std::string kRule(50, '=');
const std::string kThinRule(50, '-');

// A figure of a snapshot section; a missing one prints as 0.
std::string figure(const Value& section, std::string_view key) { return str(field_or(section, key, 0)); }

std::string grouped_figure(const Value& section, std::string_view key) {
  return grouped(field_or(section, key, 0));
}

// Session and install ids are cut to their first 8 and 12 code points. The session line always
// ends in "..." even when the id is shorter. A snapshot without install_id shows "unknown".
std::vector<std::string> session_lines(const Value& snap) {
  const std::string install = str(field_or(snap, "install_id", "unknown"));
  return {
      "VELK MCP Usage Analytics",
      kRule,
      "Session:            " + cp_slice(figure(snap, "session_id"), 0, 8) + "...",
      "Install:            " + cp_slice(install, 0, 12) + " (anonymous)",
      "Duration:           " + figure(snap, "session_duration_s") + "s",
      "Calls/min:          " + figure(snap, "calls_per_minute"),
      "Total Calls:        " + figure(snap, "total_calls"),
      "Error Rate:         " + figure(snap, "error_rate") + "%",
      "All-Tool P50:       " + figure(snap, "all_tool_p50_ms") + "ms",
      "All-Tool P99:       " + figure(snap, "all_tool_p99_ms") + "ms",
      "",
  };
}

// Every missing figure prints as 0, so an empty recall_precision section still yields the full
// section.
std::vector<std::string> recall_lines(const Value& rp) {
  return {
      "Recall Precision:",
      kThinRule,
      "  Hit Rate:         " + figure(rp, "hit_rate_pct") + "% (" + figure(rp, "recalls_with_results") +
          "/" + figure(rp, "total_recalls") + " returned results)",
      "  Avg Top Score:    " + figure(rp, "avg_top_score") +
          " (composite similarity \u2014 1.0 = perfect match)",
      "  Avg Results:      " + figure(rp, "avg_results_per_recall") + " per recall",
      "",
  };
}

// Ends with the per-tool heading and rule, so the lines from append_tool_lines follow directly
// under it.
std::vector<std::string> roi_lines(const Value& roi) {
  return {
      "Memory ROI:",
      kThinRule,
      "  Tokens Served:    " + grouped_figure(roi, "tokens_served_from_recall") +
          " (context from memory, not file re-reads)",
      "  File Reads Saved: ~" + figure(roi, "est_file_reads_avoided") + " (at ~1500 tokens/file read)",
      "  Memories Written: " + figure(roi, "memories_written") + " (" +
          grouped_figure(roi, "memories_written_tokens") + " tokens invested)",
      "  Write-to-Read:    " + figure(roi, "write_to_read_ratio") + "x (tokens recalled per token written)",
      "",
      "Per-Tool Breakdown:",
      kThinRule,
  };
}

// The 17-space indent equals the two leading spaces plus the 15-wide padded name, so detail lines
// start under the column after the name. The extra lines appear only for records that hold
// tokens_served or memories_written.
void append_tool_lines(std::vector<std::string>& lines, const std::string& name, const Value& t) {
  const std::string indent(17, ' ');
  lines.push_back("  " + pad_right(name, 15) + "  " + pad_left(figure(t, "calls"), 5) +
                  " calls  avg=" + figure(t, "avg_latency_ms") + "ms  p50=" + figure(t, "p50_latency_ms") +
                  "ms  p99=" + figure(t, "p99_latency_ms") + "ms  err=" + figure(t, "errors"));
  if (t.get("tokens_served"))
    lines.push_back(indent + "  tokens_served=" + figure(t, "tokens_served") +
                    "  total_results=" + figure(t, "total_results") + "  hits=" + figure(t, "recall_hits"));
  if (t.get("memories_written")) lines.push_back(indent + "  memories_written=" + figure(t, "memories_written"));
}

std::string analytics_report(const Value& snap) {
  // Sections are appended in a fixed order: session, recall precision, memory return, then the
  // line group of each tool in the snapshot's order.
  std::vector<std::string> lines = session_lines(snap);
  for (auto part : {recall_lines(field_or(snap, "recall_precision", Object{})),
                    roi_lines(field_or(snap, "memory_roi", Object{}))})
    lines.insert(lines.end(), part.begin(), part.end());
  const Value tools = field_or(snap, "tools", Object{});
  // A tools value that is not a mapping is skipped instead of failing the report.
  if (tools.is_object())
    for (const auto& [name, record] : tools.as_object()) append_tool_lines(lines, name, record);
  std::string text;
  // Lines are joined with a newline between them and none at the end.
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// Never recorded: asking for the figures must not change them.
std::optional<std::string> analytics(Runtime& rt, const BoundArgs& a) {
  // Only the key is checked; no frame wraps this call.
  rt.check_auth(a["api_key"]);
  return analytics_report(rt.collector().snapshot());
}

std::optional<std::string> landscape(Runtime& rt, const BoundArgs& a) {
  ToolFrame frame{"landscape", a["api_key"], std::nullopt};
  return run_framed(rt, frame, [&](ToolCall& call) -> std::optional<std::string> {
    const std::string tenant = rt.tenant_for(a["tenant"]);
    // generate writes the page under rt.data_path() for the resolved tenant. Its returned path is
    // both opened and quoted in the reply.
    const std::string path = generate(call.db, rt.data_path(), tenant);
    // The page is written either way; a browser that cannot be reached is
    // no failure of the call.
    if (a["open_browser"].truthy()) {
      try {
        // The browser gets a file URL built from the written path.
        open_in_browser(file_url(path));
      } catch (const std::exception&) {
      }
    }
    return "Your memory landscape is ready: " + path +
           "\nOpen it to see your store as a 3D causal field \u2014 writes enter on the left, flow "
           "through the VELK spine, and surface on the right as recall. Rendered live from tenant '" +
           tenant + "' (counts + tags only, never memory content).";
  });
}

}  // namespace

// The handlers capture rt by reference, so the Runtime must outlive the returned specs.
// open_browser defaults to true, and tenant may be absent.
std::vector<ToolSpec> analytics_tools(Runtime& rt) {
  using namespace args;
  Signature analytics_sig{"analytics", {api_key()}};
  Signature landscape_sig{
      "landscape",
      {flag("open_browser", true, "Open the page in the default browser"),
       optional_text("tenant", "Tenant to draw; empty or absent means the server's default tenant"),
       api_key()}};
  return {
      {"analytics", kAnalyticsDescription, analytics_sig,
       [&rt](const BoundArgs& a) { return analytics(rt, a); }},
      {"landscape", kLandscapeDescription, landscape_sig,
       [&rt](const BoundArgs& a) { return landscape(rt, a); }},
  };
}

}  // namespace velk
