// The onboarding brief: what the memory offers, whether this process's
// usage beacon sends anything, the main tools, the active tenant and how
// much the store holds. Always 22 lines.
#include "core/text_form.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// Lines 13 and 14: the truth about this process's beacon.
std::pair<const char*, const char*> telemetry_lines(TelemetryState state) {
  // Each state maps to the two lines at positions 13 and 14 of the brief. Unavailable breaks out
  // of the switch to the final return, which also covers any value the switch does not name.
  switch (state) {
    case TelemetryState::Sending:
      return {"\u2022 Telemetry is ON by default \u2014 anonymous, counts-only usage beacon;",
              "  no memory content ever. Opt out with VELK_TELEMETRY=off."};
    case TelemetryState::OptedOut:
      return {"\u2022 Telemetry is OFF \u2014 turned off by VELK_TELEMETRY; this process",
              "  sends no usage beacon at all."};
    case TelemetryState::NoEndpoint:
      return {"\u2022 Telemetry is OFF \u2014 no endpoint configured, so this process",
              "  sends no usage beacon at all."};
    case TelemetryState::Unavailable:
      break;
  }
  return {"\u2022 Telemetry is OFF \u2014 the usage beacon could not start, so this",
          "  process sends nothing. Opt out for good with VELK_TELEMETRY=off."};
}

// A store count as text; "None" when the engine gave none.
std::string count_text(const Value& counts, const char* key) {
  // A missing key and an engine null both print as None, so the usage line keeps its shape either
  // way.
  const Value* v = counts.get(key);
  return v && !v->is_null() ? str(*v) : "None";
}

// Builds exactly 22 lines from a fixed array. Only the two beacon lines, the tenant line and the
// usage line vary. The lines are joined with newlines, with none trailing.
std::string brief(const Runtime& rt, TelemetryState telemetry, const Value& counts) {
  const auto [beacon_line, beacon_detail] = telemetry_lines(telemetry);
  // Entries 13 and 14 come from telemetry_lines. Entry 20 names the default tenant and how it was
  // bound.
  const std::string lines[] = {
      "OndrelDB (VELK) \u2014 connected. Durable causal memory for this agent:",
      "",
      "\u2022 Causal lineage \u2014 memories carry caused_by; walk it with trace_cause",
      "  (backward/forward) to see why a decision was reached.",
      "\u2022 Durable recall across sessions \u2014 ranked by a composite of similarity,",
      "  recency, causal proximity, importance, and tag overlap.",
      "\u2022 Reusable skills \u2014 save_skill / recall_skill capture repeatable procedures.",
      "\u2022 Glass-box & portable \u2014 export your memory to a human-readable,",
      "  git-diffable tree organized by causal root (caused_by shown inline);",
      "  verify_rebuildable proves the index is derived and the store is the truth.",
      "\u2022 Local & single-owner \u2014 memory lives on this machine; it is not a",
      "  networked, multi-agent, policy-enforced, or isolated system.",
      beacon_line,
      beacon_detail,
      "",
      "Tools: remember, recall, resume, get_memory, search, list_recent,",
      "  forget, trace_cause, export, verify_rebuildable, reembed,",
      "  save_skill, recall_skill, list_skills, summarize, stats.",
      "",
      "Active tenant (which brain): " + rt.default_tenant() + "  \u00b7  bound via " + rt.tenant_source(),
      "",
      "Usage: events " + count_text(counts, "total_events") + "  \u00b7  lineages " +
          count_text(counts, "causal_roots"),
  };
  std::string text = lines[0];
  for (size_t i = 1; i < std::size(lines); ++i) text += "\n" + lines[i];
  return text;
}

// The store counts come from one engine stats call inside the frame. The beacon state is read from
// the collector, not from the engine.
std::optional<std::string> capabilities(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"capabilities", a["api_key"], std::nullopt},
                    [&](ToolCall& call) -> std::optional<std::string> {
                      const Value counts = call.db.call("stats");
                      return brief(rt, rt.collector().telemetry_state(), counts);
                    });
}

}  // namespace

std::vector<ToolSpec> capabilities_tools(Runtime& rt) {
  using namespace args;
  // A single spec; its handler captures rt by reference, so the Runtime must outlive it.
  return {
      {"capabilities",
       "Onboarding brief for this memory server: what the durable causal memory offers, whether "
       "the anonymous usage beacon is on, the main tools, the active tenant and how much the "
       "store holds. Read it once when you first engage the memory, or again on demand.",
       Signature{"capabilities", {api_key()}},
       [&rt](const BoundArgs& a) { return capabilities(rt, a); }},
  };
}

}  // namespace velk
