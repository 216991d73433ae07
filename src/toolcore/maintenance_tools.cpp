// Looking after the store as a whole: gc, snapshot, list_snapshots_tool and
// rollback. What a snapshot captures, what a rollback hides and what a sweep
// may delete are the engine's decisions; the tools word the answers.
#include "core/errors.h"
#include "core/text_form.h"
#include "core/unicode.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/result_fields.h"
#include "toolcore/tool_args.h"
#include "toolcore/validators.h"

namespace velk {
namespace {

// Accepts a number or a bool and compares it with zero: 3 gives true, 0 and false give false. Any
// other type throws a TypeError worded like a failed '>' comparison with an int.
bool above_zero(const Value& failed) {
  if (!failed.is_number() && !failed.is_bool())
    throw TypeError(std::string("'>' not supported between instances of '") + failed.type_name() + "' and 'int'");
  return failed.as_double() > 0;
}

// The header follows the dry_run field of the engine's report, not the request. Missing counters
// print as 0, and the Failed line appears only when the failure count is above zero.
std::string sweep_reply(const Object& r) {
  std::vector<std::string> lines{
      std::string("GC Sweep (") + (field(r, "dry_run").truthy() ? "DRY RUN" : "EXECUTED") + "):",
      "  Scanned:                " + str(field(r, "scanned", 0)),
      "  Deleted:                " + str(field(r, "deleted", 0)),
      "  Protected (causal):     " + str(field(r, "protected_by_causal", 0)),
      "  Protected (importance): " + str(field(r, "protected_by_importance", 0)),
  };
  const Value failed = field(r, "failed", 0);
  if (above_zero(failed)) lines.push_back("  Failed:                 " + str(failed));
  return join_lines(lines);
}

std::optional<std::string> gc(Runtime& rt, const BoundArgs& a) {
  // Absent or null means the default, a dry run: only a value that tests
  // false sweeps for real.
  const bool dry_run = a["dry_run"].is_null() || a["dry_run"].truthy();
  return run_framed(rt, ToolFrame{"gc", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    // The tenant goes positionally and dry_run as a keyword. The report is read as a mapping
    // through mapping_of before it is worded.
    Value result = call.db.call("gc_sweep", {rt.tenant_for(a["tenant_id"])}, Object{{"dry_run", dry_run}});
    return sweep_reply(mapping_of(result, "the sweep report"));
  });
}

// name is read before the frame, but its checks run inside the frame after the key check, so a bad
// name or description is recorded as a failed call.
std::optional<std::string> snapshot(Runtime& rt, const BoundArgs& a) {
  const std::string& name = a["name"].as_str();
  const Value& description = a["description"];
  auto checks = [&] {
    validate_name(name, "snapshot name");
    // A null description skips the length check. Otherwise its length, as cp_length counts it,
    // must not exceed kMaxDescLen.
    if (!description.is_null() && cp_length(description.as_str()) > kMaxDescLen)
      throw ValueError("description must be <= " + std::to_string(kMaxDescLen) + " chars");
  };
  return run_framed(rt, ToolFrame{"snapshot", a["api_key"], tenant_meta(rt, a["tenant_id"]), checks},
                    [&](ToolCall& call) -> std::optional<std::string> {
    // The positional order is tenant, name, description; a null description is passed through
    // unchanged.
    Value id = call.db.call("create_snapshot", {rt.tenant_for(a["tenant_id"]), name, description});
    return "Snapshot created: " + str(id) + " (name=" + name + ")";
  });
}

// Always lists the server's default tenant, since the tool takes no tenant argument, and records
// the call without a meta.
std::optional<std::string> list_snapshots(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"list_snapshots", a["api_key"], std::nullopt},
                    [&](ToolCall& call) -> std::optional<std::string> {
    Value result = call.db.call("list_snapshots", {rt.default_tenant()});
    // A result that tests false gives the fixed message before items_of reads the rows.
    if (!result.truthy()) return "No snapshots found.";
    const List& rows = items_of(result, "the snapshot list");
    std::vector<std::string> lines{"Snapshots (" + std::to_string(rows.size()) + " found):"};
    for (const Value& item : rows) {
      // Each row prints as "  - <id> name=<name> ts=<ms> records=<n>", with "?" or 0 for a missing
      // field. A description that tests true adds a further-indented line below.
      Object row = mapping_of(item, "a snapshot row");
      lines.push_back("  - " + str(field(row, "snapshot_id", "?")) + " name=" + str(field(row, "name", "?")) +
                      " ts=" + str(field(row, "created_at_wall_ms", 0)) + " records=" +
                      str(field(row, "record_count", 0)));
      if (Value d = field(row, "description"); d.truthy()) lines.push_back("    " + str(d));
    }
    return join_lines(lines);
  });
}

// The id is checked inside the frame after the key check. The engine takes the snapshot id first
// and the default tenant second, the reverse of snapshot's tenant-first order.
std::optional<std::string> rollback(Runtime& rt, const BoundArgs& a) {
  const std::string& id = a["snapshot_id"].as_str();
  return run_framed(rt, ToolFrame{"rollback", a["api_key"], std::nullopt, [&] { validate_snapshot_id(id); }},
                    [&](ToolCall& call) -> std::optional<std::string> {
    Value count = call.db.call("rollback_to_snapshot", {id, rt.default_tenant()});
    // The reply echoes the count the engine returned and the id as given.
    return "Rolled back " + str(count) + " records to snapshot " + id;
  });
}

}  // namespace

// Every handler captures rt by reference, so the Runtime must outlive these specs.
std::vector<ToolSpec> maintenance_tools(Runtime& rt) {
  using namespace args;
  return {
      {"gc",
       "Causal-aware garbage collection of a tenant's memories. Memories whose current importance is "
       "below 0.3 are deleted unless that would orphan a live memory caused by them (counted as "
       "protected by causal links); pinned memories and anything of importance 0.9 or more (skills "
       "among them) are never touched (counted as protected by importance).\n\n"
       "dry_run (default true; null also means true) only reports what would be deleted; pass false "
       "to delete. tenant_id defaults to the server's configured tenant.",
       Signature{"gc",
                 {tenant_id(),
                  Param{"dry_run", ParamType::Bool, true, Value(true),
                        "true (default) reports only; false deletes"},
                  api_key()}},
       [&rt](const BoundArgs& a) { return gc(rt, a); }},
      {"snapshot",
       "Name the current point of a tenant's memory history so it can be returned to with rollback. "
       "Returns the snapshot id. name is at most 256 characters, description at most 1024. "
       "tenant_id defaults to the server's configured tenant.",
       Signature{"snapshot",
                 {text("name", "Human-readable name of the snapshot"),
                  optional_text("description", "What the snapshot marks"), tenant_id(), api_key()}},
       [&rt](const BoundArgs& a) { return snapshot(rt, a); }},
      {"list_snapshots_tool",
       "List the snapshots of the server's default tenant with their ids, names, creation times "
       "(epoch milliseconds) and record counts.",
       Signature{"list_snapshots_tool", {api_key()}}, [&rt](const BoundArgs& a) { return list_snapshots(rt, a); }},
      {"rollback",
       "Roll the server's default tenant back to a snapshot: every memory written after it is "
       "soft-deleted (kept in the log for audit, no longer returned by any read). Returns how many "
       "memories were rolled back.",
       Signature{"rollback", {text("snapshot_id", "Id of the snapshot, as snapshot reported it"), api_key()}},
       [&rt](const BoundArgs& a) { return rollback(rt, a); }},
  };
}

}  // namespace velk
