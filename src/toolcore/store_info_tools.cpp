// stats and introspect: what the engine knows about the store and about one
// tenant's memory, read-only.
#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"
#include "core/unicode.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/records.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// Answers two read-only store queries. stats returns the engine's stats mapping as JSON indented
// by two spaces, and introspect turns one tenant's introspect mapping into a column-aligned text
// report. The report always has its header block, then adds the skill, tag and causal blocks, in
// that order, only when their field is present and truthy. Each block checks the shapes it reads,
// so a malformed field fails the whole report instead of printing odd text.
constexpr size_t kShownTags = 10;

// A label padded on the right to `width` characters; a longer text whole.
std::string padded(const std::string& text, size_t width) {
  // Width counts characters through cp_length, not bytes: "ab" at width 5 gives "ab   ", while a
  // 25-character tag at width 20 stays whole and pushes its count to the right.
  size_t length = cp_length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

// The frame carries no tenant meta, as stats takes no tenant, and the result must be a mapping
// before it is printed.
std::optional<std::string> stats(Runtime& rt, const BoundArgs& a) {
  return run_framed(rt, ToolFrame{"stats", a["api_key"], std::nullopt},
                    [&](ToolCall& call) -> std::optional<std::string> {
    return to_json_indented(as_mapping(call.db.call("stats"), "the stats result"), 2);
  });
}

// Missing counts print as 0; the trailing empty line separates this block from the next.
void add_skill_block(std::vector<std::string>& lines, const Value& skill_stats) {
  const Object skills = as_mapping(skill_stats, "skill_stats");
  lines.push_back("Skills:");
  lines.push_back("  Total:  " + str(field_or(skills, "total_skills", 0)));
  lines.push_back("  Pinned: " + str(field_or(skills, "pinned_skills", 0)));
  lines.push_back("");
}

// Shows at most the first ten entries, in the engine's order. A missing tag shows "?", but a tag
// of another type throws a TypeError.
void add_tag_block(std::vector<std::string>& lines, const List& tags) {
  lines.push_back("Top Tags:");
  for (size_t i = 0; i < tags.size() && i < kShownTags; ++i) {
    const Object entry = as_mapping(tags[i], "a tag_frequency entry");
    const Value tag = field_or(entry, "tag", "?");
    if (!tag.is_str()) throw TypeError(std::string("a tag must be text, got ") + tag.type_name());
    lines.push_back("  " + padded(tag.as_str(), 20) + " " + str(field_or(entry, "count", 0)));
  }
  lines.push_back("");
}

void add_causal_block(std::vector<std::string>& lines, const Value& causal_stats) {
  const Object causal = as_mapping(causal_stats, "causal_stats");
  lines.push_back("Causal Structure:");
  lines.push_back("  Records with causes: " + str(field_or(causal, "records_with_causes", 0)));
  lines.push_back("  Root events:         " + str(field_or(causal, "root_events", 0)));
  lines.push_back("  Avg parents:         " +
                  fixed_number(field_or(causal, "avg_causal_parents", 0), 2, "avg_causal_parents"));
}

// Whether a nested field holds anything: a missing key, an empty mapping or
// list, and the other empty values leave their block out.
bool filled(const Object& result, std::string_view key) {
  const Value* v = result.find(key);
  return v && v->truthy();
}

// The tenant line prefers the engine's tenant_id and falls back to the tenant that was asked for;
// the rule under the title is 50 "=" characters.
std::string introspection_report(const Object& r, const std::string& tenant) {
  std::vector<std::string> lines = {
      "Memory Introspection",
      std::string(50, '='),
      "Tenant:             " + str(field_or(r, "tenant_id", tenant)),
      "Total Records:      " + str(field_or(r, "total_records", 0)),
      "Avg Importance:     " + fixed_number(field_or(r, "avg_importance", 0), 3, "avg_importance"),
      "At-Risk Records:    " + str(field_or(r, "at_risk_count", 0)),
      "",
  };
  if (filled(r, "skill_stats")) add_skill_block(lines, *r.find("skill_stats"));
  if (filled(r, "tag_frequency")) {
    const Value& tags = *r.find("tag_frequency");
    // Checked here because add_tag_block takes a List; a truthy value that is not a list fails the
    // report.
    if (!tags.is_list()) throw TypeError(std::string("tag_frequency must be a list, got ") + tags.type_name());
    add_tag_block(lines, tags.as_list());
  }
  if (filled(r, "causal_stats")) add_causal_block(lines, *r.find("causal_stats"));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::optional<std::string> introspect(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  return run_framed(rt, ToolFrame{"introspect", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    // The tenant goes as the only positional argument of the introspect call.
    Object result = as_mapping(call.db.call("introspect", List{tenant}), "the introspect result");
    return introspection_report(result, tenant);
  });
}

}  // namespace

// Both handlers capture rt by reference, so the Runtime must outlive the returned specs.
std::vector<ToolSpec> store_info_tools(Runtime& rt) {
  using namespace args;
  return {
      {"stats",
       "Engine metrics: writes, reads, flushes, compactions, WAL state, etc.\n\n"
       "Returns a JSON snapshot of all engine counters and derived metrics.",
       Signature{"stats", {api_key()}}, [&rt](const BoundArgs& a) { return stats(rt, a); }},
      {"introspect",
       "Introspect memory patterns \u2014 see what the agent remembers and how.\n\n"
       "Returns a formatted introspection report: record count, average importance, records at "
       "risk, skills, the most frequent tags and the causal structure.",
       Signature{"introspect", {tenant_id(), api_key()}},
       [&rt](const BoundArgs& a) { return introspect(rt, a); }},
  };
}

}  // namespace velk
