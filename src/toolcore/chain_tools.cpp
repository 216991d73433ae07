// The chain check of a tenant and the cycle archive around a root memory:
// recall_consistency_check, load_cycle and replay_cycle. Each makes one
// engine call and words its verdict; the engine decides what is intact.
#include "core/errors.h"
#include "core/text_form.h"
#include "core/unicode.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/result_fields.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// FEATURE_DISABLED overrides the intact flag, so a store whose feature_enabled is falsy never
// reads as INTACT or BROKEN. The broken-at and reason lines appear only when the engine gives
// truthy values for them.
std::string chain_check_reply(const Object& r) {
  std::string verdict = field(r, "intact").truthy() ? "INTACT" : "BROKEN";
  if (!field(r, "feature_enabled").truthy()) verdict = "FEATURE_DISABLED";
  std::vector<std::string> lines{
      "Chain Consistency Check (" + verdict + "):",
      "  Tenant:           " + str(field(r, "tenant_id")),
      "  Feature enabled:  " + str(field(r, "feature_enabled")),
      "  Records checked:  " + str(field(r, "total", 0)),
      "  Partial scan:     " + str(field(r, "partial", false)),
  };
  if (Value at = field(r, "broken_at"); at.truthy()) lines.push_back("  Broken at:        " + str(at));
  if (Value reason = field(r, "reason"); reason.truthy()) lines.push_back("  Reason:           " + str(reason));
  return join_lines(lines);
}

// A falsy found gives a one-line reply naming the requested root. Otherwise each record must be a
// mapping or TypeError is thrown. Its id is cut to 8 code points and its tags are joined by
// commas.
std::string cycle_reply(const Object& r, const std::string& root) {
  if (!field(r, "found").truthy()) return "Cycle not found: " + root;
  std::vector<std::string> lines{
      "Cycle Archive: " + str(required_field(r, "root_event_id")),
      "  Tenant:            " + str(field(r, "tenant_id")),
      "  Records:           " + str(field(r, "total", 0)),
      "  Span (packed):     " + str(field(r, "span_start_packed", 0)) + " \u2192 " +
          str(field(r, "span_end_packed", 0)),
      "  Max depth used:    " + str(field(r, "max_depth_used", 0)),
      "  Cross-tenant excl: " + str(field(r, "cross_tenant_excluded", 0)),
      "",
      "Records (ts-asc):",
  };
  const Value records = field(r, "records");
  for (const Value& item : items_of(records, "records")) {
    if (!item.is_object()) throw TypeError("a cycle record must be a mapping, got " + std::string(item.type_name()));
    const Object& rec = item.as_object();
    const std::string id = str(field(rec, "event_id", ""));
    const Value tags = field(rec, "tags");
    lines.push_back("  " + str(field(rec, "write_ts_packed", 0)) + "  " + cp_slice(id, 0, 8) + "  [" +
                    str(field(rec, "mem_type", "")) + "]  " + str(field(rec, "actor", "")) + "  " +
                    join_texts(items_of(tags, "tags"), ","));
  }
  return join_lines(lines);
}

// The verdict comes from intact alone; the other flags are shown as reported. A null chain_intact
// prints N/A, apart from true and false. Missing parents and orphans are shown as counts, and the
// Issues heading appears only when there is at least one issue.
std::string replay_reply(const Object& r, const std::string& root) {
  if (!field(r, "found").truthy()) return "Cycle Replay (NOT_FOUND): " + root;
  const Value chain = field(r, "chain_intact");
  std::vector<std::string> lines{
      std::string("Cycle Replay (") + (field(r, "intact").truthy() ? "INTACT" : "BROKEN") + "):",
      "  Tenant:           " + str(field(r, "tenant_id")),
      "  Total records:    " + str(field(r, "total_records", 0)),
      "  DAG intact:       " + str(field(r, "dag_intact")),
      std::string("  Causal order:     ") + (field(r, "causal_order_valid").truthy() ? "valid" : "invalid"),
      std::string("  Chain intact:     ") + (chain.is_null() ? "N/A" : chain.truthy() ? "true" : "false"),
      "  Missing parents:  " + std::to_string(count_of(field(r, "missing_parents"), "missing_parents")),
      "  Orphan records:   " + std::to_string(count_of(field(r, "orphan_records"), "orphan_records")),
  };
  const Value issue_list = field(r, "integrity_issues");
  const List& issues = items_of(issue_list, "integrity_issues");
  if (!issues.empty()) lines.push_back("  Issues:");
  for (const Value& issue : issues) lines.push_back("    - " + str(issue));
  return join_lines(lines);
}

// The resolved tenant and the possibly absent max_records go to the engine positionally. The
// result passes through mapping_of before chain_check_reply reads it.
std::optional<std::string> recall_consistency_check(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"recall_consistency_check", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    const std::string tenant = rt.tenant_for(a["tenant_id"]);
    Value result = call.db.call("recall_consistency_check", {tenant, a["max_records"]});
    return chain_check_reply(mapping_of(result, "the chain check result"));
  });
}

// Serves both load_cycle and replay_cycle: the tool name picks the engine call, the frame's name
// and the reply form, so any name other than "replay_cycle" is worded as a load. max_depth is
// recorded in the frame and passed to the engine with the root id.
std::optional<std::string> cycle_tool(Runtime& rt, const BoundArgs& a, const char* tool) {
  const bool replay = std::string_view(tool) == "replay_cycle";
  return run_framed(rt, ToolFrame{tool, a["api_key"], Object{{"max_depth", a["max_depth"]}}},
                    [&](ToolCall& call) -> std::optional<std::string> {
    const std::string& root = a["root_event_id"].as_str();
    Object result = mapping_of(call.db.call(tool, {root, a["max_depth"]}), "the cycle result");
    return replay ? replay_reply(result, root) : cycle_reply(result, root);
  });
}

// Both cycle tools share this signature, with max_depth defaulting to 10 hops.
Signature cycle_signature(const char* name) {
  using namespace args;
  return Signature{name,
                   {text("root_event_id", "Event id of the root memory of the cycle"),
                    integer("max_depth", 10, "Most hops from the root, through causes and effects"), api_key()},
                   NumberRefusal::InOrder};
}

}  // namespace

// Each handler captures rt by reference, so the Runtime must outlive the specs. The cycle handlers
// pass their own name, which cycle_tool also uses as the engine call's name.
std::vector<ToolSpec> chain_tools(Runtime& rt) {
  using namespace args;
  return {
      {"recall_consistency_check",
       "Verify the tamper-evident chain of a tenant's memories: the engine walks the records oldest "
       "first and recomputes every SHA-256 link, so a changed payload, a forged chain hash or a "
       "missing record is found. Answers INTACT, BROKEN (naming the first bad record and why) or "
       "FEATURE_DISABLED when the store keeps no chain.\n\n"
       "max_records caps the records inspected (default 100,000); 'Partial scan: True' means the "
       "chain goes on beyond the cap. tenant_id defaults to the server's configured tenant.",
       Signature{"recall_consistency_check",
                 {tenant_id(), optional_integer("max_records", "Most records inspected (default 100,000)"),
                  api_key()},
                 NumberRefusal::InOrder},
       [&rt](const BoundArgs& a) { return recall_consistency_check(rt, a); }},
      {"load_cycle",
       "Load the cycle archive around a root memory: its causes and effects up to max_depth hops in "
       "either direction, within the root's tenant (lineage crossing into another tenant is left "
       "out and counted), one line per record, oldest first.",
       cycle_signature("load_cycle"), [&rt](const BoundArgs& a) { return cycle_tool(rt, a, "load_cycle"); }},
      {"replay_cycle",
       "Replay the cycle archive around a root memory and verify it: every cause resolved, every "
       "cause written before its effect, each record's chain hash (when the chain is on) and no "
       "orphaned records. An INTACT cycle is trustworthy input; a BROKEN one lists its issues.",
       cycle_signature("replay_cycle"), [&rt](const BoundArgs& a) { return cycle_tool(rt, a, "replay_cycle"); }},
  };
}

}  // namespace velk
