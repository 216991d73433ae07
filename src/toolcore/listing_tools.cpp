// Unranked views of a tenant's newest memories: search, list_recent and the
// session-resume brief.
#include "core/json.h"
#include "core/text_form.h"
#include "core/unicode.h"
#include "daemon/resume_brief.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/records.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// A text listing shows at most this many characters of each payload, as cp_slice counts them.
constexpr int64_t kShownPayloadChars = 200;

// A query limit scaled by a candidate factor, saturating likewise.
int64_t scaled(int64_t limit, int64_t factor) {
  // On overflow the result saturates toward the sign of limit; the callers' factors, 4 and 10, are
  // positive. For example, limit 10 and factor 4 give 40, while limit INT64_MAX and factor 4 give
  // INT64_MAX.
  int64_t out = 0;
  if (__builtin_mul_overflow(limit, factor, &out)) return limit < 0 ? INT64_MIN : INT64_MAX;
  return out;
}

// Joins the tags with bare commas, so ["a","b"] becomes "a,b". A record without tags gives an
// empty string and shows as "[]".
std::string joined_tags(const Value& record) {
  std::string out;
  const Value tags = field_or(record, "tags", List{});
  for (const Value& tag : rows_of(tags)) {
    if (!out.empty()) out += ",";
    out += str(tag);
  }
  return out;
}

std::string shown_payload(const Value& record) {
  // A record without a payload shows "{}".
  return cp_slice(field_text(record, "payload", "{}"), 0, kShownPayloadChars);
}

// Puts each line after the head on its own line, with no trailing newline.
std::string joined_lines(const std::string& head_line, const std::vector<std::string>& lines) {
  std::string out = head_line;
  for (const std::string& line : lines) out += "\n" + line;
  return out;
}

// Lists the tenant's records in the order the engine returns them. scope and limit are passed
// through as given, including a null scope.
std::optional<std::string> search(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  return run_framed(rt, ToolFrame{"search", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    const Value& scope = a["scope"];
    Value answer = call.db.call("query", {},
                                Object{{"tenant_id", tenant}, {"scope", scope}, {"limit", a["limit"]}});
    const List& records = rows_of(answer);
    if (records.empty()) {
      std::string reply = "No memories found for tenant=" + tenant;
      // The empty-result reply names the scope only when it is non-empty text, so "No memories
      // found for tenant=t" is the reply when no scope was given.
      if (scope.is_str() && !scope.as_str().empty()) reply += " scope=" + scope.as_str();
      return reply;
    }
    std::vector<std::string> lines;
    // Each line looks like "- ev1 [a,b] ts=123: {...}", with "?" and "0" standing in for a missing
    // id and timestamp.
    for (const Value& r : records)
      lines.push_back("- " + field_text(r, "event_id", "?") + " [" + joined_tags(r) +
                      "] ts=" + field_text(r, "ts", "0") + ": " + shown_payload(r));
    return joined_lines("Found " + std::to_string(records.size()) + " memories:", lines);
  });
}

// True as soon as any tag of the record equals any wanted tag under Value's ==; a record without
// tags never matches.
bool shares_a_tag(const Value& record, const List& wanted) {
  const Value tags = field_or(record, "tags", List{});
  for (const Value& tag : rows_of(tags))
    for (const Value& w : wanted)
      if (tag == w) return true;
  return false;
}

// With a tag filter, the engine is asked for four times the limit, and only rows carrying a wanted
// tag are kept, trimmed to the limit. For example, limit 10 queries 40 rows and keeps the first 10
// matches. Matching memories beyond those 40 rows are never seen.
std::optional<std::string> list_recent(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  return run_framed(rt, ToolFrame{"list_recent", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    const int64_t limit = count_of(a["limit"]);
    const List& wanted = rows_of(a["tags"]);
    const bool filtered = !wanted.empty();
    Value answer = call.db.call(
        "query", {}, Object{{"tenant_id", tenant}, {"limit", filtered ? scaled(limit, 4) : limit}});
    List records;
    if (filtered) {
      for (const Value& r : rows_of(answer))
        if (shares_a_tag(r, wanted)) records.push_back(r);
      records = head(records, limit);
    } else {
      records = rows_of(answer);
    }
    // The JSON branch returns before the empty check, so JSON callers get an empty record list
    // rather than the "No memories yet." text.
    if (wants_json(a["output_format"])) {
      List elements;
      for (const Value& r : records) elements.push_back(recent_element(r));
      return records_reply(elements);
    }
    if (records.empty()) return "No memories yet.";
    std::vector<std::string> lines;
    for (const Value& r : records)
      lines.push_back("- " + field_text(r, "event_id", "?") + " [" + joined_tags(r) + "]: " + shown_payload(r));
    return joined_lines("Last " + std::to_string(records.size()) + " memories:", lines);
  });
}

// Builds the session brief from ten times max_items of the tenant's newest rows, for example 80
// rows for the default 8, and leaves the choice of threads to build_resume_brief.
std::optional<std::string> resume(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  return run_framed(rt, ToolFrame{"resume", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    const int64_t max_items = count_of(a["max_items"]);
    Value rows = call.db.call("query", {}, Object{{"tenant_id", tenant}, {"limit", scaled(max_items, 10)}});
    std::string brief = build_resume_brief(rows, tenant, max_items);
    // result_count counts the rows fetched, not the threads that made it into the brief.
    call.meta.set("result_count", static_cast<int64_t>(rows_of(rows).size()));
    // JSON output wraps the brief even when it is empty; only the text path swaps an empty brief
    // for the fixed message.
    if (wants_json(a["output_format"])) return to_json(Object{{"brief", brief}});
    return brief.empty() ? "No memories yet \u2014 nothing to resume." : brief;
  });
}

}  // namespace

// The handlers capture rt by reference, so the Runtime must outlive the returned specs.
std::vector<ToolSpec> listing_tools(Runtime& rt) {
  using namespace args;
  return {
      {"resume",
       "One-call session resume: a synthesized brief of the open work.\n\n"
       "The brief is deterministic (the tag \"read-first\" and recency, not semantic recall): it "
       "lists the open threads newest first with extracted next actions, each with the event id to "
       "pass to trace_cause. Call it at session start (the client's session-start hook does so by "
       "itself) instead of re-deriving context from version control or files. max_items is the "
       "maximum number of threads; output_format \"json\" gives {\"brief\": ...}.",
       Signature{"resume",
                 {tenant_id(), integer("max_items", 8, "Maximum number of threads in the brief"),
                  output_format(), api_key()}},
       [&rt](const BoundArgs& a) { return resume(rt, a); }},
      {"search",
       "Query memories by tenant and optional scope filter.\n\n"
       "scope filters by scope (\"user\", \"workspace\", \"org\", \"public_template\"); limit is "
       "the maximum number of records to return.",
       Signature{"search",
                 {tenant_id(), optional_text("scope", "Scope filter: user, workspace, org or public_template"),
                  integer("limit", 20, "Maximum number of records to return"), api_key()}},
       [&rt](const BoundArgs& a) { return search(rt, a); }},
      {"list_recent",
       "List the most recent memories for a tenant.\n\n"
       "limit is how many recent memories to return; tags is an optional tag filter that returns "
       "only memories matching these tags; output_format \"json\" gives structured output for "
       "programmatic consumers. Sorted by timestamp, newest first.",
       Signature{"list_recent",
                 {tenant_id(), integer("limit", 10, "How many recent memories to return"),
                  optional_list("tags", "Only memories carrying at least one of these tags"),
                  output_format(), api_key()}},
       [&rt](const BoundArgs& a) { return list_recent(rt, a); }},
  };
}

}  // namespace velk
